// Regex: RE2 syntax, leftmost-first matching, over UTF-8 text.
//
//   Result<Regex> re = Regex::Compile("(?m)\\/(.*)");
//   if (!re.Ok()) throw std::runtime_error(re.Failure().Text());  // "regexp: Compile(`(?m)\\/(`): missing ): ..."
//   auto groups = re->FindSubmatch("/a/b");   // {"/a/b", "a/b"}; nothing when there is no match
//
//   re->FindSubmatch("/a/b", Regex::Anchor::Both);  // only a match of the whole text
//   std::string_view whole[1];
//   re->Match("/a/b", Regex::Anchor::Start, whole);  // true, whole[0] "/a/b": no list made
//   re->GroupNames();                          // {"", ""}: by position, "" for unnamed groups
//
// A byte that is not part of valid UTF-8 counts as one character (it matches "." like U+FFFD).
// A group that took no part in the match gives an empty view. Compiling costs microseconds;
// a compiled Regex is immutable and may be shared between threads.
//
// The patterns routes are mostly made of, a literal text alone or followed by "(.*)" (with "(?m)"
// in front or not), are matched at the start of a text without the engine: a comparison and a
// search for a line feed, which "." does not match.
#pragma once

#include <memory>
#include <optional>
#include <span>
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

  // The same match without allocating: true when there is one, and then `groups` holds its first
  // groups.size() pieces (the whole match, group 1, ...; "" past the last group). The fewer
  // asked for, the less the engine does: with none or the whole match alone it takes its fastest
  // path, which tracks no groups.
  bool Match(std::string_view text, Anchor anchor, std::span<std::string_view> groups) const;

  // The number of capturing groups: FindSubmatch gives one piece more.
  std::size_t Groups() const;

  // The name of each capturing group, by position: element 0 stands for the whole match, and a
  // group without a name (and the whole match) has "".
  std::vector<std::string> GroupNames() const;

 private:
  // What the pattern is, where it has a shape matched without the engine.
  enum class Shape { Any, Literal, LiteralThenRest };

  Regex(std::unique_ptr<re2::RE2> re, Shape shape, std::string literal);
  bool matchShape(std::string_view text, Anchor anchor, std::span<std::string_view> groups) const;

  std::unique_ptr<re2::RE2> re_;
  Shape shape_;
  std::string literal_;  // the literal text a Literal or LiteralThenRest pattern begins with
};

}  // namespace platform::regex
