// Client: the process-wide outbound HTTP/1.1 client, on the shared event loop.
//
//   Result<PreparedPtr> prepared = client::Prepare("POST", "http://auth/api", headers, body);  // no I/O
//   if (!prepared.Ok()) co_return prepared.Failure();   // a bad method or an address that does not parse
//   Result<std::unique_ptr<Reply>> reply = co_await client::Send(std::move(*prepared));
//   if (!reply.Ok()) co_return reply.Failure();         // "Post http://auth/api: <cause>"
//   std::string bytes;
//   Error readErr = co_await (*reply)->ReadBody(bytes);  // whole body, gzip undone if we asked for it
//   co_await client::Send(std::move(next), {.timeout = std::chrono::seconds(2)});  // bounded
//
// The request goes out line by line: request line, Host, User-Agent (ours unless the caller sets
// one; an empty one sends none), Content-Length (the body's length; 0 for POST and PUT without a
// body; none otherwise), the caller's headers sorted by name and trimmed (Host, User-Agent,
// Content-Length, Transfer-Encoding and Trailer left out; Basic credentials from the address's user
// information unless an Authorization is given), then "Accept-Encoding: gzip" unless the caller set
// Accept-Encoding or Range or the method is HEAD. Redirects are followed (at most 10 requests per
// call); proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their lower-case forms), each
// read once. Connecting (and resolving) fails after 30 s, a TLS handshake after 10 s; waiting for a
// reply has no limit. More than 5 informational (1xx) replies to one request fail the call ("http:
// too many 1xx informational responses"); 101 counts as a final reply. Connections are kept alive:
// after a body is read to its end the connection goes back to the pool (2 idle per host, 100 in
// all, each closed after 90 s idle). Thread-safe; a call in flight holds no thread. Failure texts
// never show a password. Addresses, redirect Locations (resolved against the current address) and
// proxy values are read as uri.h says.
//
// A call given a time-out is bounded as a whole: waiting for a connection, dialing, writing, every
// reply head (redirects included) and reading the final body. Past it, Send fails with the cause
// kTimeoutAwaitingHeaders (the address being the one the call had reached), or ReadBody with
// kTimeoutReadingBody, keeping what it read; the call's connection is closed, never pooled. Without
// one, nothing but the dial and TLS limits above bound a call.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http/headers.h"
#include "platform/task/task.h"

namespace platform::http::proxy {
struct Settings;
}  // namespace platform::http::proxy

namespace platform::http::client {

struct Prepared;

// The most reply body ReadBody hands over, counted after gzip is undone: past it the read fails with
// "http: response body too large", and what was read (the first kMaxReplyBody bytes) stays in `out`.
inline constexpr std::size_t kMaxReplyBody = std::size_t{10} << 20;  // 10 MiB

// The causes of a call that ran out of time, before its reply's head and while reading its body.
inline constexpr std::string_view kTimeoutAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
inline constexpr std::string_view kTimeoutReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// What one call asks beyond the client's defaults.
struct Options {
  std::optional<std::chrono::nanoseconds> timeout;  // the bound on the whole call; none: unbounded
};

// A reply whose status line and headers have arrived; its body is read with ReadBody.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual int Status() const = 0;
  virtual const Headers& Header() const = 0;
  // Appends the whole body to `out` (at most kMaxReplyBody bytes); on failure, what was read
  // before it and the failure. Releases the connection either way.
  virtual Task<Error> ReadBody(std::string& out) = 0;
};

struct PreparedDeleter {
  void operator()(Prepared* p) const;
};
using PreparedPtr = std::unique_ptr<Prepared, PreparedDeleter>;

// Builds a request: `method` ("" is GET) must be an HTTP token and `url` must parse. Headers are
// taken in the given order; a later name equal to an earlier one without regard to case replaces it.
Result<PreparedPtr> Prepare(std::string method, std::string_view url, const std::map<std::string, std::string>* headers,
                            std::optional<std::string> body);

// Sends the request and waits for the reply's head, following redirects. The failure text is
// the method (first letter upper case), a blank, the address concerned, ": " and the cause.
Task<Result<std::unique_ptr<Reply>>> Send(PreparedPtr request, Options options = {});

namespace client_internal {
// For tests: idle pooled connections to one "host:port".
std::size_t idleConnections(const std::string& hostPort);
// For tests: the request (and the redirects it leads to) takes its proxies from `settings`, which
// must outlive the call, instead of from the environment.
void useProxies(PreparedPtr& request, const proxy::Settings& settings);
}  // namespace client_internal

}  // namespace platform::http::client
