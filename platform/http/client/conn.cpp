/*
 * Works out which peer an address names and reads replies through a connection's innermost layer.
 * ReadHeader and ReadSome share one buffer, so bytes that arrive behind a reply's head wait there
 * for the next read. StillIdle looks at that buffer and then at the socket to tell whether a
 * parked connection can carry another request.
 */
#include "platform/http/client/conn.h"

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "platform/http/client/pool.h"
#include "platform/text/ascii.h"

namespace platform::http::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

Result<Endpoint> EndpointOf(const Uri& a) {
  Endpoint e;
  e.scheme = text::Lower(a.scheme);
  if (e.scheme != "http" && e.scheme != "https") return Error("unsupported protocol scheme \"" + a.scheme + "\"");
  if (!a.host || a.host->empty()) return Error("http: no Host in request URL");
  e.host = a.HostName();
  e.port = a.PortOr(e.scheme == "https" ? "443" : "80");
  e.hostPort = a.HostPort();
  return e;
}

Conn::Conn() : socket(task::Loop()), home(&task::Loop()) {}

Conn::~Conn() {
  if (out) Pool().Lost(key);
}

namespace {

// Awaits `op` on the innermost layer the bytes go through: TLS inside TLS, TLS, or the socket.
template <class Op>
Task<error_code> onInnermost(Conn& c, Op op) {
  std::tuple<error_code, std::size_t> done;
  // `inner` runs over `tls`, so with both set the bytes must enter at `inner`.
  if (c.inner)
    done = co_await op(*c.inner);
  else if (c.tls)
    done = co_await op(*c.tls);
  else
    done = co_await op(c.socket);
  co_return std::get<0>(done);
}

}  // namespace

Task<error_code> Conn::ReadHeader(wire::HeadParser<false>& parser) {
  return onInnermost(*this, [this, &parser](auto& stream) {
    return beast::http::async_read_header(stream, buffer, parser, kAsTuple);
  });
}

Task<error_code> Conn::ReadSome(wire::HeadParser<false>& parser) {
  return onInnermost(*this, [this, &parser](auto& stream) {
    return beast::http::async_read_some(stream, buffer, parser, kAsTuple);
  });
}

bool Conn::StillIdle() {
  if (buffer.size() > 0) return false;
  char byte;
  // MSG_PEEK leaves the byte in place and MSG_DONTWAIT returns at once. A result of 0 means the
  // peer closed and 1 that data waits; only "would block" counts as idle.
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string Describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message)
    return "EOF";
  // A timer that wins against an operation cancels it, and the operation then ends as
  // operation_aborted.
  if (ec == asio::error::operation_aborted || ec == asio::error::timed_out) return "i/o timeout";
  return ec.message();
}

}  // namespace platform::http::client
