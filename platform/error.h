// Failure, the one way our own fallible functions report it.
//
//   platform::Error err = Init();                   // nothing to hand back: an Error, empty on success
//   if (err) log::Print(err.Text());
//
//   platform::Result<Pool> pool = Pool::Open(config);  // a value, or the Error that kept it from being
//   if (!pool.Ok()) return pool.Failure();             // made
//   use(*pool);
//
// Where a failure still leaves a meaningful value beside it (the bytes read before a reply broke,
// a form whose good pairs are kept), the function hands back both, as a pair or a named struct.
// error_code stays at the I/O boundary (what Asio and Beast give); exceptions are only for what
// unwinds to the server's guard of a connection.
#pragma once

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts, as a return does
  Result(Error failure) : failure_(std::move(failure)) { assert(failure_); }  // NOLINT
  // A failure too: Asio makes one to stand for the result of a task that ended by an exception, and
  // hands it on together with that exception, which is what the awaiter sees.
  explicit Result() : failure_("no value") {}

  bool Ok() const { return value_.has_value(); }
  const Error& Failure() const { return failure_; }

  // The value; reaching for it in a failure is a fault of the caller, and ends the process.
  T& operator*() & { return checked(), *value_; }
  const T& operator*() const& { return checked(), *value_; }
  T&& operator*() && { return checked(), std::move(*value_); }
  T* operator->() { return &**this; }
  const T* operator->() const { return &**this; }

 private:
  void checked() const {
    if (value_) [[likely]]
      return;
    std::fprintf(stderr, "value of a failed Result: %s\n", failure_.Text().c_str());
    std::abort();
  }

  std::optional<T> value_;
  Error failure_;
};

}  // namespace platform
