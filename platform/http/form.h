// The request's form: the query, and for POST, PUT and PATCH a URL-encoded body.
//
//   auto [form, err] = co_await ParseForm(r);
//   if (err) co_return;   // e.g. `invalid URL escape "%zz"`, "mime: no media type", "http: POST too large"
//   std::optional<std::string> name = form.Get("name");
//   form.ForEach([&](std::string_view key, std::string_view value) { pairs.emplace_back(key, value); });
//
// The query is always parsed: pairs separated by "&" or ";", "+" as a blank, "%XX" as a byte. For
// exactly "POST", "PUT" and "PATCH" the body is read when its Content-Type (absent or empty taken
// as application/octet-stream; compared trimmed and lower-cased, parameters allowed) is
// application/x-www-form-urlencoded: at most 10 MiB of it, and one byte more tells "too large".
// Any other media type leaves the body unread. When several faults apply one is reported: a media
// type fault first (after "mime: invalid media parameter" a URL-encoded body is still read, and
// one over the limit reports "http: POST too large"); else a body read failure or the limit; then a
// bad escape in the body; then one in the query. Within one text, the first bad escape is named.
//
// Cost: a Form keeps the texts as received (the body it read, a copy of the query) and decodes a
// pair only when asked for it, so parsing takes no memory beyond the texts, however many pairs
// they hold. A pair with a bad escape is skipped; the others are still there. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/task/task.h"

namespace platform::http {

inline constexpr std::uint64_t kMaxFormBody = 10 << 20;

class Form;

// What the form's own code and its tests share.
namespace http_internal {
// The form of a query string alone; the error names its first bad escape.
std::pair<Form, Error> parseQuery(std::string query);
// Takes the next pair off `rest` and decodes it into `key` and `value`, passing over empty pairs and
// pairs with a bad escape. False when `rest` holds no more. `key` and `value` are the caller's
// buffers, reused from pair to pair, so a walk allocates only for the longest pair.
bool nextPair(std::string_view& rest, std::string& key, std::string& value);
}  // namespace http_internal

class Form {
 public:
  Form() = default;

  // The first value given for `key` (body pairs first, then the query's), decoded; none if absent.
  std::optional<std::string> Get(std::string_view key) const;

  // Calls visit(key, value) for each pair, decoded, in order: the body's pairs, then the query's.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    std::string key, value;  // reused from pair to pair
    for (std::string_view rest : {std::string_view(body_), std::string_view(query_)})
      while (http_internal::nextPair(rest, key, value)) visit(std::string_view(key), std::string_view(value));
  }

 private:
  friend Task<std::pair<Form, Error>> ParseForm(Request& r);
  friend std::pair<Form, Error> http_internal::parseQuery(std::string query);

  std::string body_;   // a URL-encoded body as read; "" when none was read
  std::string query_;  // the URL's query as received
};

Task<std::pair<Form, Error>> ParseForm(Request& r);

// The media type of a Content-Type value, lower-cased; the error is one of the "mime: ..." texts.
// With "mime: invalid media parameter" the media type is still given.
std::pair<std::string, Error> ParseMediaType(std::string_view value);

}  // namespace platform::http
