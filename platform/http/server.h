// Server: HTTP/1.0 and HTTP/1.1 over plain TCP, with the default handler set for the pattern "/".
//
//   Task<void> Front(ResponseWriter& w, Request& r);
//   Error err = ListenAndServe(8081, Front);    // blocks for the life of the service
//   if (!err) log::Exit(0);                      // stopped by SIGTERM, every request answered
//   log::Fatal(err.Text());
//
// Each connection is one coroutine on one of the event loops (one per core, taken in turn); its
// requests are handled one after another, in order. Before the front handler, the default handler
// set answers by itself: OPTIONS "*" (200), any other method on "*" (400), a path not in clean
// form (301 to the clean path), CONNECT without a path (404). A request head may hold up to 1 MiB;
// past that the reply is 431 and the connection closes; empty lines before a request line are
// passed over. Malformed or ambiguous framing (a Transfer-Encoding whose last coding is not
// "chunked", or one beside a Content-Length) gets 400 and a close, a transfer coding before
// "chunked" 501, HTTP/2.0 505; so does a head with a line ended by LF alone (400, as soon as that
// line is in). HTTP/1.2 to HTTP/1.9 are served as HTTP/1.1. A handler that throws is caught for
// its connection only: "http: panic serving ..." is logged and the connection closed without a
// reply. There are no read, write or idle time-outs; accepted connections get TCP keep-alive
// every 3 minutes. An idle connection holds no buffer. Every close the server makes is a
// lingering one (linger.h): what it wrote gets out whole even while the client is still sending.
//
// SIGTERM drains: the listener closes at once (new connections are refused), idle connections
// close, and requests in flight finish, their replies carrying "Connection: close". A request
// counts as in flight once its first bytes are in; what a client pipelined after it is left
// unread, as a client that sees the close expects. The lines "http: draining N connections" and
// then "http: drained" are logged once the lingering closes have ended too. A drain still running
// after 10 s ends anyway: what remains is cut. From the first SIGTERM on, SIGTERM has its default
// action again, so a second one ends the process at once. SIGINT is left alone.
#pragma once

#include <cstdint>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/task/task.h"

namespace platform::http {

using FrontHandler = Task<void> (*)(ResponseWriter& w, Request& r);

// Where a listener accepts: every local interface, or 127.0.0.1 alone.
enum class Interfaces { All, Loopback };

// Listens on `port` and serves with `front`. Returns when listening or accepting fails, with the
// failure's text; or after a SIGTERM drain: no error when every connection finished, else
// "http: drain not finished after 10s; cutting N requests".
Error ListenAndServe(std::uint16_t port, FrontHandler front, Interfaces on = Interfaces::All);

}  // namespace platform::http
