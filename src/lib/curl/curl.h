// Curl: one call to another HTTP service, through the process-wide HTTP client.
//
//   curl::Request req{.Url = "http://auth/api/sign/user_data", .Method = "POST",
//                     .Headers = std::map<std::string, std::string>{{"Auth", token}}};
//   auto [body, err] = co_await curl::Curl(req);
//
// `Parameters`, when present, are sent as the body, form-encoded (application/x-www-form-urlencoded:
// blank as "+", reserved and non-ASCII bytes as %XX), pairs joined by "&"; never in the query. No
// Content-Type is added. The reply's status and headers are not handed back: a 404 or 500 reply's
// body comes back like a 200's. Failures: a bad method or an address that does not parse fail
// before anything is sent, unlogged; a failed exchange writes one log line with the failure's text
// and returns no body; a failure while reading the body returns the bytes read before it.
// A reply body is read up to platform::http::client::kMaxReplyBody (10 MiB), counted after gzip is
// undone: a longer one fails the read with "http: response body too large", and its first 10 MiB
// come back with that failure. A call in flight suspends only its own task. Keeps no state.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/task/task.h"

namespace curl {

struct Request {
  std::string Url{};     // absolute: scheme, host, optional port, path, optional query
  std::string Method{};  // sent as it is; "" means GET
  std::optional<std::map<std::string, std::string>> Headers{};
  std::optional<std::map<std::string, std::string>> Parameters{};
  // The bound on the whole call (connecting, the exchange and the body); none: no bound, as by
  // default. Past it the call fails as an exchange failure (logged) or, once the reply's head
  // came, as a body read failure (not logged).
  std::optional<std::chrono::nanoseconds> Timeout{};
};

platform::Task<std::pair<std::string, platform::Error>> Curl(const Request& input);

}  // namespace curl
