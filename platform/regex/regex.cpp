#include "platform/regex/regex.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>

#include "platform/text/utf8.h"

namespace platform::regex {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

RE2::Anchor anchorOf(Regex::Anchor anchor) {
  switch (anchor) {
    case Regex::Anchor::Start: return RE2::ANCHOR_START;
    case Regex::Anchor::Both: return RE2::ANCHOR_BOTH;
    case Regex::Anchor::None: break;
  }
  return RE2::UNANCHORED;
}

// The match in `text`, its first groups.size() pieces into `groups`.
bool find(const re2::RE2& re, std::string_view text, Regex::Anchor anchor, std::span<std::string_view> groups) {
  const std::size_t asked = groups.size();
  const std::size_t tracked = std::min(asked, static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  boost::container::small_vector<re2::StringPiece, 8> pieces(tracked);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), anchorOf(anchor), pieces.data(),
                static_cast<int>(tracked)))
    return false;
  for (std::size_t i = 0; i < asked; ++i)
    groups[i] = i >= tracked || pieces[i].data() == nullptr ? std::string_view()
                                                            : std::string_view(pieces[i].data(), pieces[i].size());
  return true;
}

// The one character a pattern's byte `c` stands for, as the first of `pattern`: 0 when it is not a
// plain character (a metacharacter, an escape of a class or an assertion, anything not ASCII).
// `size` is the bytes it takes, two for an escaped punctuation mark.
char literalAt(std::string_view pattern, std::size_t& size) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  static constexpr std::string_view kEscaped = "\\./-+*?()|[]{}^$";
  char c = pattern[0];
  size = 1;
  if (c == '\\') {
    size = 2;
    return pattern.size() > 1 && kEscaped.find(pattern[1]) != std::string_view::npos ? pattern[1] : '\0';
  }
  return c >= 0x20 && c < 0x7f && kMeta.find(c) == std::string_view::npos ? c : '\0';
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view text) {
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), options());
  if (!re->ok()) return Error("regexp: Compile(`" + re->pattern() + "`): " + re->error());

  // The shape: "(?m)" changes only what ^ and $ match, and neither is taken here.
  std::string_view rest = text;
  if (rest.starts_with("(?m)")) rest.remove_prefix(4);
  std::string literal;
  std::size_t size = 0;
  while (!rest.empty()) {
    char c = literalAt(rest, size);
    if (c == 0) break;
    literal.push_back(c);
    rest.remove_prefix(size);
  }
  Shape shape = rest.empty() ? Shape::Literal : rest == "(.*)" ? Shape::LiteralThenRest : Shape::Any;
  if (shape == Shape::Any) literal.clear();
  return Regex(std::move(re), shape, std::move(literal));
}

Regex::Regex(std::unique_ptr<re2::RE2> re, Shape shape, std::string literal)
    : re_(std::move(re)), shape_(shape), literal_(std::move(literal)) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;

std::vector<std::string> Regex::GroupNames() const {
  std::vector<std::string> names(static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1);
  for (const auto& [index, name] : re_->CapturingGroupNames()) names[static_cast<std::size_t>(index)] = name;
  return names;
}

std::size_t Regex::Groups() const { return static_cast<std::size_t>(re_->NumberOfCapturingGroups()); }

std::optional<std::vector<std::string_view>> Regex::FindSubmatch(std::string_view text, Anchor anchor) const {
  std::vector<std::string_view> found(Groups() + 1);
  if (!Match(text, anchor, found)) return std::nullopt;
  return found;
}

bool Regex::matchShape(std::string_view text, Anchor anchor, std::span<std::string_view> groups) const {
  if (!text.starts_with(literal_)) return false;
  std::size_t end = literal_.size();
  if (shape_ == Shape::LiteralThenRest) end = std::min(text.find('\n', end), text.size());
  if (anchor == Anchor::Both && end != text.size()) return false;
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = i == 0                                       ? text.substr(0, end)
                : i == 1 && shape_ == Shape::LiteralThenRest ? text.substr(literal_.size(), end - literal_.size())
                                                             : std::string_view();
  return true;
}

bool Regex::Match(std::string_view text, Anchor anchor, std::span<std::string_view> groups) const {
  // "." takes any character but a line feed, a stray byte included: the shapes need no decoding.
  if (shape_ != Shape::Any && anchor != Anchor::None) return matchShape(text, anchor, groups);
  if (text::ValidUtf8(text)) return find(*re_, text, anchor, groups);

  // RE2 does not let "." match a stray byte; match over a copy in which each one is U+FFFD,
  // then map the pieces back onto the original text.
  std::string replaced;
  std::vector<std::size_t> origin;  // origin[i]: offset in `text` of byte i of `replaced`
  replaced.reserve(text.size() + 16);
  origin.reserve(text.size() + 17);
  for (std::size_t i = 0; i < text.size();) {
    auto [rune, size] = text::DecodeRune(text.substr(i));
    if (rune == text::kInvalid && size == 1) {
      for (char c : std::string_view("\xEF\xBF\xBD")) {
        replaced.push_back(c);
        origin.push_back(i);
      }
    } else {
      for (std::size_t k = 0; k < size; ++k) {
        replaced.push_back(text[i + k]);
        origin.push_back(i + k);
      }
    }
    i += size;
  }
  origin.push_back(text.size());
  if (!find(*re_, replaced, anchor, groups)) return false;
  for (std::string_view& piece : groups) {
    if (piece.data() == nullptr) continue;
    std::size_t begin = origin[static_cast<std::size_t>(piece.data() - replaced.data())];
    std::size_t end = origin[static_cast<std::size_t>(piece.data() - replaced.data()) + piece.size()];
    piece = text.substr(begin, end - begin);
  }
  return true;
}

}  // namespace platform::regex
