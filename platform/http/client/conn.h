// Conn: one outbound connection to a peer (or through a proxy to it), and the peer it is for.
//
//   Result<Endpoint> target = EndpointOf(address);   // "http"/"https" with a host, or the cause
//   Conn c;                                          // a socket on the shared loop
//   co_await c.Write(buffers);  co_await c.ReadHeader(parser);  co_await c.ReadSome(parser);
//
// Bytes go through the innermost layer: the socket, TLS over it, or TLS inside TLS to a proxy.
// A Conn's socket lives on task::Loop(), not on the executor of the call that made it, because a
// pooled connection outlives that call. Not shared: one call uses a Conn at a time.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http/uri.h"
#include "platform/http/wire.h"
#include "platform/task/task.h"

namespace platform::http::client {

using Clock = std::chrono::steady_clock;
inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Endpoint {
  std::string scheme;    // "http" or "https"
  std::string host;      // for resolving: no brackets around IPv6
  std::string port;      // explicit or the scheme's default
  std::string hostPort;  // host and port as "Host" and the pool key show them

  std::string Key() const { return scheme + "://" + host + ":" + port; }
};

// The peer an address names; fails on a scheme other than http(s) or a missing host.
Result<Endpoint> EndpointOf(const Uri& a);

using TlsOverTcp = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;
using TlsOverTls = boost::asio::ssl::stream<TlsOverTcp&>;  // to an https peer through an https proxy

struct Conn {
  using error_code = boost::system::error_code;

  Conn();
  ~Conn();  // tells the pool when a connection it handed out is gone
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  boost::asio::ip::tcp::socket socket;
  boost::asio::io_context* home;  // the loop the socket's reads and writes complete on
  std::unique_ptr<TlsOverTcp> tls;
  std::unique_ptr<TlsOverTls> inner;
  boost::beast::flat_buffer buffer;
  std::string key;
  bool reused = false;
  bool out = false;  // handed out by the pool and not yet back; the pool's to set
  Clock::time_point idleSince;
  std::size_t written = 0;  // bytes Write has handed on so far: whether a failed request left any

  template <class Buffers>
  Task<error_code> Write(const Buffers& buffers) {
    namespace asio = boost::asio;
    std::tuple<error_code, std::size_t> done;
    if (inner)
      done = co_await asio::async_write(*inner, buffers, kAsTuple);
    else if (tls)
      done = co_await asio::async_write(*tls, buffers, kAsTuple);
    else
      done = co_await wire::Write(socket, buffers);  // plain TCP: most requests fit the socket's buffer
    written += std::get<1>(done);
    co_return std::get<0>(done);
  }
  Task<error_code> ReadHeader(wire::HeadParser<false>& parser);
  Task<error_code> ReadSome(wire::HeadParser<false>& parser);
  // True when the peer has not closed an idle connection nor sent anything unasked.
  bool StillIdle();
};

// How a failure on the wire reads in a failure text: "EOF", "i/o timeout" or the system's words.
std::string Describe(const boost::system::error_code& ec);

}  // namespace platform::http::client
