/*
 * Builds a connection layer by layer on one Conn, and gives it to the caller only when each layer
 * the route needs is up. Dial first opens TCP to the peer or the proxy, then adds TLS to an https
 * proxy, then asks the proxy for a path to the peer, and last adds TLS to an https peer. The order
 * matters because each step talks through the layers set up before it. A failed step returns its
 * Error, and the half-built Conn is destroyed with its socket.
 */
#include "platform/http/client/dial.h"

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <vector>

#include "platform/http/lookup.h"
#include "platform/metrics/metrics.h"
#include "platform/text/base64.h"

namespace platform::http::client {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr int kKeepAliveSeconds = 30;

ssl::context& tlsContext() {
  // Built on the first handshake and shared by the later ones, so the system's roots are loaded
  // once.
  static ssl::context context = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return context;
}

// Resolves and connects within the dial time limit.
Task<Error> dialTcp(tcp::socket& socket, const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  // One deadline covers the lookup and all connection attempts: a lookup of 12 s leaves 18 s for
  // the addresses together, not for each.
  const auto deadline = Clock::now() + kDialTimeout;
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  // Parsing sets `ec` when `host` is a name rather than an IP address, which is what selects the
  // lookup below.
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    // An address needs no lookup, nor a trip through the lookup pool.
    endpoints.emplace_back(literal, static_cast<unsigned short>(std::atoi(port.c_str())));
  } else {
    auto resolved = co_await Lookup(host, port, deadline);
    if (!resolved.Ok()) co_return Error("dial tcp: lookup " + host + ": " + resolved.Failure().Text());
    endpoints = std::move(*resolved);
  }
  asio::steady_timer timer(ex, deadline);
  // An IPv6 host gets its brackets back here: "::1" and "443" read as "dial tcp [::1]:443".
  std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  // Each address in turn, the socket opened here: Asio's range connect reports a socket it could not
  // open (no descriptors left) as "Operation canceled". The last address's failure is the one told.
  std::string failure = "connect: " + error_code(asio::error::not_found).message();
  bool connected = false;
  for (const tcp::endpoint& endpoint : endpoints) {
    // The attempt before leaves the socket open, and opening an open socket fails, so it is closed
    // first.
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      failure = "socket: " + ec.message();
      continue;
    }
    // Whichever finishes first cancels the other. With kAsTuple a refused connection is a value,
    // not an exception, so it too ends the wait with index 0.
    auto done = co_await (socket.async_connect(endpoint, kAsTuple) || timer.async_wait(kAsTuple));
    // The deadline is shared, so the addresses left would have no time either.
    if (done.index() == 1) co_return Error(where + ": i/o timeout");
    auto [cec] = std::get<0>(done);
    if (!cec) {
      connected = true;
      break;
    }
    failure = "connect: " + cec.message();
  }
  // With no endpoints at all the loop never runs, and the "not found" text set above is told.
  if (!connected) co_return Error(where + ": " + failure);
  wire::SetKeepAlive(socket, kKeepAliveSeconds);
  socket.non_blocking(true, ec);  // so that writes can be tried without waiting
  co_return Error();
}

// Runs the SOCKS5 exchange: greeting, login if the proxy picks it, connect request, reply. Reads
// go straight to the socket and take exact lengths, so no byte meant for the TLS handshake or the
// HTTP reply that follows is swallowed. That holds because Dial puts no TLS under a "socks5"
// proxy.
Task<Error> socksConnect(Conn& c, const proxy::Proxy& via, const Endpoint& target) {
  std::vector<unsigned char> hello = {5, 1, 0};
  bool auth = !via.user.empty() || !via.password.empty();
  // Version 5 offering two methods: 0 is no login, 2 is user and password. The proxy's choice
  // comes back in reply[1].
  if (auth) hello = {5, 2, 0, 2};
  auto fail = [&](const std::string& why) { return Error("socks connect tcp " + via.hostPort + "->" + target.hostPort + ": " + why); };
  if (auto ec = co_await c.Write(asio::buffer(hello))) co_return fail(ec.message());
  unsigned char reply[2];
  auto [rec, rn] = co_await asio::async_read(c.socket, asio::buffer(reply), kAsTuple);
  if (rec) co_return fail(Describe(rec));
  if (reply[0] != 5) co_return fail("unexpected protocol version " + std::to_string(reply[0]));
  if (reply[1] == 2) {
    // Each string follows its length: user "ab" with password "xyz" goes out as 1, 2, "ab", 3,
    // "xyz".
    std::vector<unsigned char> login = {1, static_cast<unsigned char>(via.user.size())};
    login.insert(login.end(), via.user.begin(), via.user.end());
    login.push_back(static_cast<unsigned char>(via.password.size()));
    login.insert(login.end(), via.password.begin(), via.password.end());
    if (auto ec = co_await c.Write(asio::buffer(login))) co_return fail(ec.message());
    auto [aec, an] = co_await asio::async_read(c.socket, asio::buffer(reply), kAsTuple);
    if (aec) co_return fail(Describe(aec));
    if (reply[1] != 0) co_return fail("username/password authentication failed");
  } else if (reply[1] != 0) {
    co_return fail("no acceptable authentication methods");
  }
  // Type 3 sends the host as text behind its length, so the proxy resolves the name and no lookup
  // of the peer is made here.
  std::vector<unsigned char> request = {5, 1, 0, 3, static_cast<unsigned char>(target.host.size())};
  request.insert(request.end(), target.host.begin(), target.host.end());
  int port = std::atoi(target.port.c_str());
  // The port goes high byte first: 443 becomes 1 and 187.
  request.push_back(static_cast<unsigned char>(port >> 8));
  request.push_back(static_cast<unsigned char>(port & 0xff));
  if (auto ec = co_await c.Write(asio::buffer(request))) co_return fail(ec.message());
  unsigned char head[4];
  auto [hec, hn] = co_await asio::async_read(c.socket, asio::buffer(head), kAsTuple);
  if (hec) co_return fail(Describe(hec));
  if (head[1] != 0) co_return fail("unknown error " + std::to_string(head[1]));
  // The reply's address is 4 bytes for IPv4 (type 1) and 16 for IPv6 (type 4); a name (type 3)
  // starts with its own length byte.
  std::size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    unsigned char length;
    auto [lec, ln] = co_await asio::async_read(c.socket, asio::buffer(&length, 1), kAsTuple);
    if (lec) co_return fail(Describe(lec));
    rest = length;
  }
  // The two extra bytes are the port. The address is not used, but it must be read off the socket,
  // or it would be taken for the start of the peer's first bytes.
  std::vector<unsigned char> bound(rest + 2);
  auto [bec, bn] = co_await asio::async_read(c.socket, asio::buffer(bound), kAsTuple);
  if (bec) co_return fail(Describe(bec));
  co_return Error();
}

Task<Error> connectTunnel(Conn& c, const proxy::Proxy& via, const Endpoint& target) {
  std::string request = "CONNECT " + target.host + ":" + target.port + " HTTP/1.1\r\nHost: " + target.host + ":" +
                        target.port + "\r\n";
  if (!via.user.empty() || !via.password.empty())
    request += "Proxy-Authorization: Basic " + text::Base64(via.user + ":" + via.password) + "\r\n";
  request += "\r\n";
  if (auto ec = co_await c.Write(asio::buffer(request))) co_return Error("proxyconnect tcp: " + ec.message());
  wire::HeadParser<false> parser;
  // The parser then expects no body, so the reply is complete at the end of its head.
  parser.skip(true);
  if (auto ec = co_await c.ReadHeader(parser)) co_return Error("proxyconnect tcp: " + Describe(ec));
  if (parser.status != 200) co_return Error("proxyconnect tcp: proxy refused the tunnel with status " + std::to_string(parser.status));
  co_return Error();
}

// `host` serves twice: as the server name sent in the handshake's first message and as the name
// the certificate must match. Both are therefore set before the handshake starts.
template <class Stream>
Task<Error> handshakeOn(Stream& stream, const std::string& host) {
  // SSL_set_tlsext_host_name, without the macro's C cast.
  SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
  stream.set_verify_callback(ssl::host_name_verification(host));
  asio::steady_timer timer(co_await asio::this_coro::executor, kHandshakeTimeout);
  auto done = co_await (stream.async_handshake(ssl::stream_base::client, kAsTuple) || timer.async_wait(kAsTuple));
  if (done.index() == 1) co_return Error("net/http: TLS handshake timeout");
  auto [ec] = std::get<0>(done);
  if (ec) co_return Error("tls: " + ec.message());
  co_return Error();
}

// Starts TLS to `host` over what the connection has so far: the socket, or TLS to a proxy.
Task<Error> handshake(Conn& c, const std::string& host) {
  // Dial calls this up to twice. For an https peer through an https proxy, the first call fills
  // `tls` with the proxy's name and the second wraps it in `inner` with the peer's. Each stream
  // refers to the layer below, which must outlive it; Conn declares them in that order, so `inner`
  // is destroyed first.
  if (c.tls) {
    c.inner = std::make_unique<TlsOverTls>(*c.tls, tlsContext());
    co_return co_await handshakeOn(*c.inner, host);
  }
  c.tls = std::make_unique<TlsOverTcp>(c.socket, tlsContext());
  co_return co_await handshakeOn(*c.tls, host);
}

}  // namespace

Task<Result<std::unique_ptr<Conn>>> Dial(const Endpoint& target, const std::optional<proxy::Proxy>& via,
                                         std::string key) {
  auto c = std::make_unique<Conn>();
  c->key = std::move(key);
  if (!via) {
    if (Error err = co_await dialTcp(c->socket, target.host, target.port)) co_return err;
  } else {
    if (Error err = co_await dialTcp(c->socket, via->host, via->port))
      co_return Error("proxyconnect tcp: " + err.Text());
    if (via->scheme == "https") {
      if (Error err = co_await handshake(*c, via->host)) co_return Error("proxyconnect tcp: " + err.Text());
    }
    // A "socks5" proxy is asked for a path whatever the peer's scheme. Another proxy gets CONNECT
    // only for an https peer; for a plain http one the connection is ready as it is.
    if (via->scheme == "socks5") {
      if (Error err = co_await socksConnect(*c, *via, target)) co_return err;
    } else if (target.scheme == "https") {
      if (Error err = co_await connectTunnel(*c, *via, target)) co_return err;
    }
  }
  if (target.scheme == "https") {
    if (Error err = co_await handshake(*c, target.host)) co_return err;
  }
  // Reached only when all steps succeeded, so failed dials are not counted.
  metrics::ClientDialed();
  co_return std::move(c);
}

}  // namespace platform::http::client
