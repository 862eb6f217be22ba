// The request's form: the query, and for POST, PUT and PATCH a URL-encoded body.
//
//   auto [form, err] = co_await ParseForm(r);
//   if (err) ...   // e.g. `invalid URL escape "%zz"`, "mime: no media type", "http: POST too large"
//
// The query is always parsed: pairs separated by "&" or ";", "+" as a blank, "%XX" as a byte. For
// exactly "POST", "PUT" and "PATCH" the body is read when its Content-Type (absent or empty taken
// as application/octet-stream; compared trimmed and lower-cased, parameters allowed) is
// application/x-www-form-urlencoded: at most 10 MiB of it, and one byte more tells "too large".
// Any other media type leaves the body unread. When several faults apply one is reported: a media
// type fault first (after "mime: invalid media parameter" a URL-encoded body is still read, and
// one over the limit reports "http: POST too large"); else a body read failure or the limit; then a
// bad escape in the body; then one in the query. Within one text, the first bad escape is named.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/task/task.h"

namespace platform::http {

inline constexpr std::uint64_t kMaxFormBody = 10 << 20;

struct Form {
  std::vector<std::pair<std::string, std::string>> values;  // body pairs first, then the query's
};

Task<std::pair<Form, Error>> ParseForm(Request& r);

// URL-decodes `query` into `out`; the error names the first bad escape.
Error ParseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>& out);

// The media type of a Content-Type value, lower-cased; the error is one of the "mime: ..." texts.
// With "mime: invalid media parameter" the media type is still given.
std::pair<std::string, Error> ParseMediaType(std::string_view value);

}  // namespace platform::http
