// Error: the second result of an operation that can fail. Empty means success.
//
//   platform::Error err = Init();
//   if (err) log::Print(err.Text());
#pragma once

#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
};

}  // namespace platform
