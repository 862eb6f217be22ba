#include "platform/http/form.h"
#include "platform/text/ascii.h"

#include <map>

#include "platform/http/target.h"
#include "platform/text/utf8.h"

namespace platform::http {
namespace {


// A text in double quotes, with non-printable bytes and stray bytes as \xXX.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    auto [rune, size] = text::DecodeRune(s.substr(i));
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

// Decodes one key or value; on a bad escape, sets `failure` (if not yet set) and gives false.
bool unescape(std::string_view s, std::string& out, Error& failure) {
  std::optional<std::size_t> bad = PercentDecode(s, Plus::Blank, out);
  if (bad && !failure) failure = Error("invalid URL escape " + quoted(s.substr(*bad, 3)));
  return !bad;
}

bool isMimeTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

std::string_view trim(std::string_view s) {
  skipSpace(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A parameter value: a token or a quoted string. False when there is none.
bool paramValue(std::string_view& s, std::string& value) {
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view t = token(s);
    value.assign(t);
    return !t.empty();
  }
  value.clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && std::string_view("()<>@,;:\\\"/[]?=").find(s[i + 1]) != std::string_view::npos) {
      value.push_back(s[++i]);
    } else if (c == '\r' || c == '\n') {
      return false;
    } else {
      value.push_back(c);
    }
  }
  return false;
}

}  // namespace

Error ParseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>& out) {
  Error failure;
  while (!query.empty()) {
    std::size_t end = query.find_first_of("&;");
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    std::string key, value;
    if (!unescape(pair.substr(0, equals), key, failure)) continue;
    if (equals != std::string_view::npos && !unescape(pair.substr(equals + 1), value, failure)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return failure;
}

std::pair<std::string, Error> ParseMediaType(std::string_view value) {
  std::string_view base = value.substr(0, value.find(';'));
  std::string mediaType(trim(base));
  for (char& c : mediaType) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view check = mediaType;
  if (token(check).empty()) return {"", Error("mime: no media type")};
  if (!check.empty()) {
    if (check.front() != '/') return {"", Error("mime: expected slash after first token")};
    check.remove_prefix(1);
    if (token(check).empty()) return {"", Error("mime: expected token after slash")};
    if (!check.empty()) return {"", Error("mime: unexpected content after media subtype")};
  }
  std::map<std::string, std::string> params;
  std::string_view rest = value.substr(base.size());
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) break;
    std::string_view at = rest;
    bool ok = false;
    std::string key, parsed;
    if (rest.front() == ';') {
      rest.remove_prefix(1);
      skipSpace(rest);
      key.assign(token(rest));
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      skipSpace(rest);
      if (!key.empty() && !rest.empty() && rest.front() == '=') {
        rest.remove_prefix(1);
        skipSpace(rest);
        std::string_view before = rest;
        ok = paramValue(rest, parsed) || rest.size() != before.size();
      }
    }
    if (!ok) {
      if (trim(at) == ";") break;  // a trailing semicolon is allowed
      return {mediaType, Error("mime: invalid media parameter")};
    }
    auto [existing, inserted] = params.emplace(key, parsed);
    if (!inserted && existing->second != parsed) return {"", Error("mime: duplicate parameter name")};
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
    err = typeErr;
    if (mediaType == "application/x-www-form-urlencoded") {
      BodyRead body = co_await r.ReadBody(kMaxFormBody);
      if (body.error) {
        if (!err) err = body.error;
      } else if (body.bytes.size() > kMaxFormBody) {
        err = Error("http: POST too large");
      } else {
        Error escapeErr = ParseQuery(body.bytes, form.values);
        if (!err) err = escapeErr;
      }
    }
  }
  Error queryErr = ParseQuery(r.URL().RawQuery, form.values);
  if (!err) err = queryErr;
  co_return std::pair{std::move(form), err};
}

}  // namespace platform::http
