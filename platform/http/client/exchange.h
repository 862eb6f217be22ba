// Exchange: one request and its reply on one connection (no redirects; see client.h for those).
//
//   Result<RequestHead> head = HeadOf(prepared, target, absolute, via);   // the bytes, no I/O
//   Result<std::unique_ptr<Reply>> reply = co_await RoundTrip(prepared, std::nullopt);  // or the failure's cause
//
//   Result<std::unique_ptr<Reply>> bounded = co_await RoundTrip(prepared, deadline);  // body bounded too
//
// RoundTrip takes an idle pooled connection for the peer (or dials one), writes the head and the
// body, and reads up to the final reply's head: at most 5 informational (1xx) replies, 101 final.
// With "Expect: 100-continue" the body waits for a 100 reply, or 1 s. A reused connection found
// closed before the request is written, or whose write fails before any byte of it went out, is
// replaced once by a new one, whatever the method; one that fails after (even part of) the request
// went out and before any of the reply came is retried once on a new one only for an idempotent
// method, since the peer may have acted on it. The reply's body, once read to its end on a keep-alive connection, hands the connection back to the
// pool. Failure causes come without the method and address; Send adds them. With a deadline, reading
// the body fails with kTimeoutReadingBody once it passes, and the connection is closed; bounding the
// exchange itself is the caller's (Send's) part.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/http/client/conn.h"
#include "platform/http/proxy.h"
#include "platform/http/uri.h"

namespace platform::http::client {

struct Prepared {
  std::string method;  // "" taken as GET
  Uri url;
  Headers header;      // canonical names, one value each
  std::optional<std::string> body;
  const proxy::Settings* proxies = nullptr;  // set by tests only: these instead of the environment's
};

struct RequestHead {
  std::string text;   // request line, fields and the blank line
  bool gzip = false;  // whether we asked for gzip, so that we undo it
};

// The request's head as it goes on the wire; `absolute` puts the whole address in the request line
// (plain HTTP through a proxy). Fails on a header name that is no token or a value with a control
// byte.
Result<RequestHead> HeadOf(const Prepared& req, const Endpoint& target, bool absolute,
                           const std::optional<proxy::Proxy>& via);

Task<Result<std::unique_ptr<Reply>>> RoundTrip(const Prepared& req, std::optional<Clock::time_point> deadline);

}  // namespace platform::http::client
