// The session: one connection's requests, one after another, until it closes.
//
//   task::Spawn(ServeConnection(std::move(socket), front, open), loop);  // the socket's loop
//
// Each request: its head (head.h), the checks (request_checks.h) or a raw error reply and a close,
// the default handler set (defaults.h) or the front handler under a guard that turns a throw into
// a panic line (panic.h) and a close without a reply, the unread body drained (at most 256 KiB,
// else a close), and the framed reply (reply.h). A body is read when the handler asks for it,
// after "100 Continue" when the client expects one. The connection is a member of `open` from its
// start to its lingering close (linger.h); a drain ends it when idle and closes it after the
// request in flight. An idle connection waits in a small frame, with no buffer beyond 2 KiB.
// Never throws: a failure ends this connection alone, logged.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/http/open_connections.h"
#include "platform/http/server.h"
#include "platform/http/server/placement.h"

namespace platform::http::server {

Task<void> ServeConnection(boost::asio::ip::tcp::socket socket, FrontHandler front, OpenConnections& open);

// A connection the listener placed on a loop (placement.h). Between two requests it asks the
// placement whether to move; if so its socket leaves this loop and the connection goes on in a
// task of its own on the other, `arriving` set there (OpenConnections::Depart). The placement is
// told when it closes.
struct Placed {
  std::shared_ptr<Placement> placement;
  Placement::Place place;
  boost::asio::ip::tcp protocol;
  bool arriving = false;
};
Task<void> ServePlaced(boost::asio::ip::tcp::socket socket, FrontHandler front, OpenConnections& open, Placed placed);

}  // namespace platform::http::server
