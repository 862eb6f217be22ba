/*
 * Splits request targets into path, query and host, and rewrites paths. ParseTarget cuts the raw
 * text first and decodes the path afterwards, so an escaped "?" does not begin a query. It leaves
 * "." and ".." elements in place; CleanPath resolves them, and IsCleanPath has to give true
 * exactly where CleanPath would return its input. No state is kept between calls.
 */
#include "platform/http/target.h"
#include "platform/text/ascii.h"
#include "platform/text/percent.h"

#include <algorithm>
#include <vector>

namespace platform::http {
namespace {

bool hasControlByte(std::string_view s) { return std::any_of(s.begin(), s.end(), text::IsControl); }

}  // namespace

std::size_t SchemeEnd(std::string_view text) {
  if (text.empty() || !text::IsAlpha(text[0])) return std::string_view::npos;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!text::IsAlpha(c) && !text::IsDigit(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return std::string_view::npos;
}

std::optional<std::size_t> PercentDecode(std::string_view text, Plus plus, std::string& out) {
  if (text.find('%') == std::string_view::npos && (plus == Plus::Kept || text.find('+') == std::string_view::npos)) {
    out.assign(text);  // mostly nothing to resolve: one copy
    return std::nullopt;
  }
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int byte = text::EscapedByte(text, i);
      // On failure `out` holds what was decoded so far: "ab%4" gives 2 and leaves "ab".
      if (byte < 0) return i;
      out.push_back(static_cast<char>(byte));
      // With the loop's own step this passes the whole escape, so its result is not decoded again:
      // "%2541" becomes "%41".
      i += 2;
    } else {
      out.push_back(c == '+' && plus == Plus::Blank ? ' ' : c);
    }
  }
  return std::nullopt;
}

namespace {

// ParseTarget's work, into `url`; false when the target is malformed.
bool parseTarget(std::string_view method, std::string_view target, ParsedTarget& url) {
  // Only raw control bytes are refused: "%0A" passes and puts a line feed into Path. The looks at
  // rest[0] below need a text that is not empty.
  if (target.empty() || hasControlByte(target)) return false;
  if (target == "*") {
    url.Path = "*";
    return true;
  }
  std::string_view rest = target;
  if (method == "CONNECT" && rest[0] != '/') {
    url.Host.assign(rest);  // authority-form: host:port, no path
    return true;
  }
  if (rest[0] != '/') {
    std::size_t colon = SchemeEnd(rest);
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      size_t end = rest.find_first_of("/?");
      url.Host.assign(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (rest.empty() || rest[0] != '/') {
      // substr throws past the end, so a missing "?" is clamped to the size. "mailto:a?b" keeps
      // just the query "b".
      rest = rest.substr(std::min(rest.find('?'), rest.size()));  // opaque: no path
    }
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.RawQuery.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  return !PercentDecode(rest, Plus::Kept, url.Path);
}

}  // namespace

std::optional<ParsedTarget> ParseTarget(std::string_view method, std::string_view target) {
  // One object on every path, made in the caller's place: its texts are not moved on return.
  std::optional<ParsedTarget> url(std::in_place);
  if (!parseTarget(method, target, *url)) url.reset();
  return url;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> elements;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    pos = end + 1;
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view element : elements) clean.append("/").append(element);
  if (clean.empty()) return "/";
  // The input's last byte decides this: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (path.back() == '/') clean.push_back('/');
  return clean;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t pos = 1; pos < path.size();) {  // each element after a "/"
    std::size_t end = std::min(path.find('/', pos), path.size());
    std::string_view element = path.substr(pos, end - pos);
    // A trailing "/" ends the loop before an empty element is seen, so "/a/" passes; "/a//" yields
    // one at offset 3 and fails.
    if ((element.empty() && end < path.size()) || element == "." || element == "..") return false;
    pos = end + 1;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // "?" is not among the bytes kept, so one in the path becomes "%3F" and cannot begin a query.
  text::PercentEncode(out, path, "-_.~$&+,/:;=@");
  return out;
}

}  // namespace platform::http
