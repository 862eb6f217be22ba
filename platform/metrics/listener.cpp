// The metrics listener: GET /metrics on METRICS_ADDR, nothing else. Its connections are few (a
// Prometheus or two) and are not the service's: they are served here, on the first loop, apart
// from the server and its counts, with small heads and no bodies.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/log/log.h"
#include "platform/metrics/address.h"
#include "platform/metrics/collect.h"
#include "platform/metrics/encode.h"
#include "platform/metrics/metrics.h"
#include "platform/task/task.h"

namespace platform::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeadLimit = 8192;

auto redirected(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bhttp::response<bhttp::string_body> reply(const bhttp::request<bhttp::empty_body>& request) {
  bhttp::response<bhttp::string_body> out;
  out.version(request.version());
  out.keep_alive(request.keep_alive());
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") {
    out.result(bhttp::status::not_found);
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out.body() = "404 page not found\n";
  } else if (request.method() != bhttp::verb::get) {
    out.result(bhttp::status::method_not_allowed);
    out.set(bhttp::field::allow, "GET");
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out.body() = "405 method not allowed\n";
  } else {
    out.result(bhttp::status::ok);
    out.set(bhttp::field::content_type, kContentType);
    out.body() = Collect();
  }
  out.prepare_payload();
  return out;
}

Task<void> serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeadLimit);
    error_code ec;
    co_await bhttp::async_read(socket, buffer, parser, redirected(ec));
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) break;
    if (ec) {
      // A head too long, a body (a scrape has none) or plain garbage: one reply, then close.
      bhttp::response<bhttp::string_body> bad(bhttp::status::bad_request, 11);
      bad.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      bad.set(bhttp::field::connection, "close");
      bad.body() = "400 bad request\n";
      bad.prepare_payload();
      co_await bhttp::async_write(socket, bad, redirected(ec));
      break;
    }
    bhttp::response<bhttp::string_body> out = reply(parser.get());
    co_await bhttp::async_write(socket, out, redirected(ec));
    if (ec || !out.keep_alive()) break;
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

Task<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirected(ec));
    if (ec) {
      // Out of descriptors or a connection gone before it was taken: the next one may do.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(redirected(ec));
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), [s = std::move(socket)]() mutable -> Task<void> {
      try {
        co_await serve(std::move(s));
      } catch (const std::exception&) {
        // A scrape connection that failed is only closed.
      }
    }, asio::detached);
  }
}

std::string addressText(const ListenAddress& at) {
  std::string host;
  if (at.ip) host = at.ip->is_v6() ? "[" + at.ip->to_string() + "]" : at.ip->to_string();
  return host + ":" + std::to_string(at.port);
}

// Opens the listener, or says why it cannot be.
Result<tcp::acceptor*> listen(const ListenAddress& at) {
  auto acceptor = std::make_unique<tcp::acceptor>(task::Loop());
  const std::string name = "metrics: listen tcp " + addressText(at) + ": ";
  error_code ec;
  tcp::endpoint endpoint = at.ip ? tcp::endpoint(*at.ip, at.port) : tcp::endpoint(tcp::v6(), at.port);
  acceptor->open(endpoint.protocol(), ec);
  // Every local interface: IPv6 and IPv4 on one socket where the system has IPv6, IPv4 otherwise.
  if (!ec && !at.ip) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (ec && !at.ip) {
    *acceptor = tcp::acceptor(task::Loop());
    endpoint = tcp::endpoint(tcp::v4(), at.port);
    acceptor->open(endpoint.protocol(), ec);
  }
  if (ec) return Error(name + "socket: " + ec.message());
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return Error(name + "bind: " + ec.message());
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(name + "listen: " + ec.message());
  return acceptor.release();  // lives until the process ends
}

}  // namespace

void Start(std::uint16_t servicePort) {
  const char* value = std::getenv("METRICS_ADDR");
  if (value == nullptr || *value == '\0') return;
  Result<ListenAddress> at = ParseListenAddress(value);
  if (!at.Ok()) log::Panic(at.Failure().Text());
  if (at->port == servicePort)
    log::Panic("invalid setting METRICS_ADDR \"" + std::string(value) + "\": port " + std::to_string(servicePort) +
               " is the service's own");
  Result<tcp::acceptor*> acceptor = listen(*at);
  if (!acceptor.Ok()) log::Panic(acceptor.Failure().Text());
  metrics_internal::setStartTime(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  metrics_internal::enabled.store(true, std::memory_order_relaxed);
  asio::co_spawn(task::Loop(), acceptLoop(**acceptor), asio::detached);
}

}  // namespace platform::metrics
