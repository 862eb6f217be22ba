// Regex: RE2 syntax, leftmost-first matching, over UTF-8 text.
//
//   Result<Regex> re = Regex::Compile("(?m)\\/(.*)");
//   if (!re.Ok()) throw std::runtime_error(re.Failure().Text());  // "regexp: Compile(`(?m)\\/(`): missing ): ..."
//   auto groups = re->FindSubmatch("/a/b");   // {"/a/b", "a/b"}; nothing when there is no match
//
//   re->FindSubmatch("/a/b", Regex::Anchor::Both);  // only a match of the whole text
//   re->GroupNames();                          // {"", ""}: by position, "" for unnamed groups
//
// A byte that is not part of valid UTF-8 counts as one character (it matches "." like U+FFFD).
// A group that took no part in the match gives an empty view. Compiling costs microseconds;
// a compiled Regex is immutable and may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace platform::regex {

class Regex {
 public:
  // The compiled pattern, or a failure that names the pattern and the engine's reason.
  static Result<Regex> Compile(std::string_view text);
  ~Regex();
  Regex(Regex&&) noexcept;

  enum class Anchor { None, Start, Both };

  // The leftmost-first match in `text` (with Anchor::Start, one that begins at its first byte; with
  // Anchor::Both, one that is the whole text) and its capturing groups, as pieces of `text`.
  std::optional<std::vector<std::string_view>> FindSubmatch(std::string_view text, Anchor anchor = Anchor::None) const;

  // The name of each capturing group, by position: element 0 stands for the whole match, and a
  // group without a name (and the whole match) has "".
  std::vector<std::string> GroupNames() const;

 private:
  explicit Regex(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace platform::regex
