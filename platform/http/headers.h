// Headers: an ordered list of HTTP header lines whose names match without regard to letter case.
//
//   Headers h;
//   h.Set("content-type", "application/json");  // replaces every earlier value; stored as
//                                                // "Content-Type"
//   h.Get("CONTENT-TYPE");                       // "application/json"; "" when absent
//
// Values are kept byte for byte, of any length (a single value may be far above 64 KiB).
// Not thread-safe; a Headers belongs to one request or one reply.
//
// Cost: up to eight lines share one block; names and values longer than a string keeps inline take
// one each.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper case,
// the others lower case. A name holding a byte not allowed in a header name is left unchanged.
std::string CanonicalKey(std::string_view name);

bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Line = std::pair<std::string, std::string>;
  using List = std::vector<Line>;

  // The first value under `name`, or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::size_t Count(std::string_view name) const;

  // Replaces all values under `name` with one.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value; the name is kept as given (received lines stay as they came).
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  const List& Lines() const { return lines_; }
  void Clear() { lines_.clear(); }

 private:
  // Most requests and replies carry a handful of lines: one block holds them.
  void makeRoom() {
    if (lines_.capacity() == 0) lines_.reserve(8);
  }

  List lines_;
};

}  // namespace platform::http
