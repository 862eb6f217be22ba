/*
 * Splits URL-encoded text into pairs and judges media types. ParseForm and parseQuery keep the raw
 * texts and only scan them for a bad escape; decoding waits until Form::Get or nextPair walks a
 * text through nextRawPair, so a form returned with an error still yields its good pairs.
 * ParseMediaType decides whether ParseForm reads the body. The parsing helpers consume a
 * string_view from its front, leaving the text itself untouched.
 */
#include "platform/http/form.h"

#include <cstdio>
#include <set>

#include "platform/http/target.h"
#include "platform/text/ascii.h"
#include "platform/text/percent.h"
#include "platform/text/utf8.h"

namespace platform::http {
namespace {

// A text in double quotes, with non-printable bytes and stray bytes as \xXX.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    auto [rune, size] = text::DecodeRune(s.substr(i));
    // kInvalid marks a stray byte only together with size 1; a longer sequence is copied whole.
    // Stray bytes go on to the switch and come out as \xXX.
    if (c >= 0x80 && !(rune == text::kInvalid && size == 1)) {
      out.append(s.substr(i, size));
      i += size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out + "\"";
}

// The next non-empty pair of `rest`, its key and value still escaped; false at the end.
bool nextRawPair(std::string_view& rest, std::string_view& key, std::string_view& value) {
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of("&;");
    std::string_view pair = rest.substr(0, end);
    // Without a separator `rest` must be emptied by hand: npos + 1 wraps to 0, and substr(0) would
    // give the same text again without end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits, so "a==1" is key "a" with value "=1"; a pair without one has an
    // empty value.
    std::size_t equals = pair.find('=');
    key = pair.substr(0, equals);
    value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    return true;
  }
  return false;
}

// The failure that names the first "%" of `s` not followed by two hexadecimal digits, if any.
Error badEscape(std::string_view s) {
  // Stepping by 3 passes over a whole good escape: in "%41%" the second search starts at 3 and
  // finds the lone "%". In "%%41" the first "%" already fails, and "%%4" is named.
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3))
    if (text::EscapedByte(s, i) < 0) return Error("invalid URL escape " + quoted(s.substr(i, 3)));
  return Error();
}

// The first bad escape of a URL-encoded text, found without decoding it.
Error firstBadEscape(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return Error();
  // Checking key and value apart keeps a separator out of the message: "b=%4&c=1" names "%4", not
  // "%4&".
  std::string_view key, value;
  while (nextRawPair(text, key, value))
    for (std::string_view part : {key, value})
      if (Error bad = badEscape(part)) return bad;
  return Error();
}

bool isMimeTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Takes the longest run of token characters off the front of `s`. An empty result means there was
// none, and `s` is then unchanged.
std::string_view token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isMimeTokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
}

std::string_view trim(std::string_view s) { return text::Trim(s, " \t\n\r\v\f"); }

// Steps over a parameter value, a token or a quoted string. False when there is none; an unclosed
// quoted string, or one holding CR or LF, is none. Only whether there is one matters, not its text.
bool skipParamValue(std::string_view& s) {
  if (s.empty()) return false;
  if (s.front() != '"') return !token(s).empty();
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash hides the next character only if that is one of these separators, so an escaped
    // quote does not close the string. Before CR or LF it hides nothing, and the next round
    // refuses them.
    if (c == '\\' && i + 1 < s.size() && std::string_view("()<>@,;:\\\"/[]?=").find(s[i + 1]) != std::string_view::npos)
      ++i;
    else if (c == '\r' || c == '\n')
      return false;
  }
  return false;
}

}  // namespace

namespace http_internal {

bool nextPair(std::string_view& rest, std::string& key, std::string& value) {
  std::string_view rawKey, rawValue;
  // PercentDecode's result tests true on failure. A skipped pair may already have overwritten
  // `key`, so the buffers mean something only when this returns true.
  while (nextRawPair(rest, rawKey, rawValue))
    if (!PercentDecode(rawKey, Plus::Blank, key) && !PercentDecode(rawValue, Plus::Blank, value)) return true;
  return false;
}

}  // namespace http_internal

std::optional<std::string> Form::Get(std::string_view key) const {
  // A value is decoded only for its key: a pair with a bad escape in either is passed over.
  std::string candidate, value;
  std::string_view rawKey, rawValue;
  // Keys are compared decoded, so "%61" answers to "a". A matching key with a bad value does not
  // end the search: in "c+d=%zz&c+d=4", "c d" gives "4".
  for (std::string_view rest : {std::string_view(body_), std::string_view(query_)})
    while (nextRawPair(rest, rawKey, rawValue))
      if (!PercentDecode(rawKey, Plus::Blank, candidate) && candidate == key &&
          !PercentDecode(rawValue, Plus::Blank, value))
        return value;
  return std::nullopt;
}

std::pair<Form, Error> http_internal::parseQuery(std::string query) {
  Form form;
  form.query_ = std::move(query);
  Error err = firstBadEscape(form.query_);
  return {std::move(form), std::move(err)};
}

std::pair<std::string, Error> ParseMediaType(std::string_view value) {
  std::string_view base = value.substr(0, value.find(';'));
  std::string mediaType(trim(base));
  text::ToLower(mediaType);
  // `check` is a view that gets used up while `mediaType` stays whole for the return. A lone token
  // such as "text" passes, as nothing is left after it.
  std::string_view check = mediaType;
  if (token(check).empty()) return {"", Error("mime: no media type")};
  if (!check.empty()) {
    if (check.front() != '/') return {"", Error("mime: expected slash after first token")};
    check.remove_prefix(1);
    if (token(check).empty()) return {"", Error("mime: expected token after slash")};
    if (!check.empty()) return {"", Error("mime: unexpected content after media subtype")};
  }
  std::set<std::string> names;  // a name given twice is a fault, whatever its values
  std::string_view rest = value.substr(base.size());
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) break;
    // Remembers where this parameter began. On failure, "a/b;" leaves just ";" here and is
    // accepted, while "a/b; q" leaves "; q" and is an error.
    std::string_view at = rest;
    bool ok = false;
    std::string key;
    if (rest.front() == ';') {
      rest.remove_prefix(1);
      skipSpace(rest);
      key.assign(token(rest));
      text::ToLower(key);
      skipSpace(rest);
      if (!key.empty() && !rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        skipSpace(rest);
        std::string_view before = rest;
        ok = skipParamValue(rest) || rest.size() != before.size();
      }
    }
    if (!ok) {
      if (trim(at) == ";") break;  // a trailing semicolon is allowed
      return {mediaType, Error("mime: invalid media parameter")};
    }
    // Keys are lower-cased by now, so "charset" and "CHARSET" collide. The media type is returned
    // empty, which keeps ParseForm from reading the body.
    if (!names.insert(std::move(key)).second) return {"", Error("mime: duplicate parameter name")};
  }
  return {mediaType, Error()};
}

Task<std::pair<Form, Error>> ParseForm(Request& r) {
  Form form;
  Error err;
  std::string_view method = r.Method();
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string_view contentType = r.Header().Get("Content-Type");
    if (contentType.empty()) contentType = "application/octet-stream";
    auto [mediaType, typeErr] = ParseMediaType(contentType);
    // Reading the body depends on `mediaType` alone, not on this error: an invalid parameter still
    // gives the type, and the error is carried along.
    err = typeErr;
    if (mediaType == "application/x-www-form-urlencoded") {
      Result<std::string> body = co_await r.ReadBody(kMaxFormBody);
      if (!body.Ok()) {
        if (!err) err = body.Failure();
      } else if (body->size() > kMaxFormBody) {
        // Replaces even an earlier media type error, unlike the read failure above. The body is
        // dropped, so `body_` stays empty.
        err = Error("http: POST too large");
      } else {
        form.body_ = std::move(*body);
        Error escapeErr = firstBadEscape(form.body_);
        if (!err) err = escapeErr;
      }
    }
  }
  // Stored whatever became of the body, so the query's pairs can be read even when an error is
  // returned.
  form.query_ = r.URL().RawQuery;
  Error queryErr = firstBadEscape(form.query_);
  if (!err) err = queryErr;
  co_return std::pair{std::move(form), err};
}

}  // namespace platform::http
