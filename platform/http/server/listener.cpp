// The listener: ListenAndServe (server.h). Opens the listening socket, accepts connections and
// hands each to the loop its placement picks (placement.h), backs off on temporary accept failures
// (5 ms doubling to 1 s, each logged), and on the first SIGTERM drains: the acceptor closes, idle
// connections close, busy ones finish, and the loops stop when all have ended or 10 s have passed.
// The accept loop and the stop share one strand, so the acceptor is only touched by one thread at
// a time.
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "platform/http/open_connections.h"
#include "platform/http/server.h"
#include "platform/http/server/endpoint_text.h"
#include "platform/http/server/placement.h"
#include "platform/http/server/session.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/output/output.h"
#include "platform/process/startup.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kStopLimit = std::chrono::seconds(10);  // a drain ends by then, cutting what still runs
constexpr auto kStopPoll = std::chrono::milliseconds(5);
constexpr std::size_t kAcceptBatch = 64;  // connections taken in a row before the loop's others get a turn

auto redirected(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A connection that was reset while it waited in the backlog: nothing to report, take the next.
bool gone(const error_code& ec) { return ec == asio::error::connection_aborted || ec.value() == EPROTO; }

bool temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec == asio::error::connection_reset ||
         ec.value() == ENFILE || ec.value() == EPERM;
}

std::string durationText(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1)) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

std::string counted(std::size_t n, std::string_view noun) {
  std::string text = std::to_string(n);
  text.append(" ").append(noun);
  if (n != 1) text.append("s");
  return text;
}

// What the accept loop and the stop share. Both run on one strand, so the acceptor is only ever
// touched by one thread at a time. Only the stop closes it: once closed, its errors are no failure.
struct Listener {
  explicit Listener(asio::io_context& loop) : acceptor(loop) {}
  tcp::acceptor acceptor;
  OpenConnections open;
  Error ending;  // why serving ended; none after a whole drain
};

// A connection waiting in the backlog, taken without waiting; -1 and `ec` set when there is none
// (would_block) or the accept failed.
int acceptNow(tcp::acceptor& acceptor, error_code& ec) {
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) ec = error_code(errno, boost::system::system_category());
  return fd;
}

Task<void> acceptLoop(Listener& listener, FrontHandler front) {
  using std::chrono::milliseconds;
  tcp::acceptor& acceptor = listener.acceptor;
  milliseconds delay{0};
  asio::steady_timer timer(acceptor.get_executor());
  // Each connection lives on one loop: its reads, writes and wake-ups stay there.
  std::span<asio::io_context* const> loops = task::Loops();
  auto placement = std::make_shared<server::Placement>(loops.size());
  error_code ignored;
  const tcp protocol = acceptor.local_endpoint(ignored).protocol();
  std::size_t taken = 0;  // in a row without a wait
  for (;;) {
    error_code ec;
    int fd = -1;
    try {
      // Connections already waiting are taken at once, up to a batch, then the loop's others get
      // a turn. Through the reactor each one would cost a turn of this loop, which may be busy
      // with hundreds of connections of its own: a burst of 256 took 300 ms to come in that way,
      // the last ones' first requests waiting.
      if (taken == kAcceptBatch) {
        taken = 0;
        co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
      }
      if (!acceptor.is_open()) co_return;
      fd = acceptNow(acceptor, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        taken = 0;
        co_await acceptor.async_wait(tcp::acceptor::wait_read, redirected(ec));
        continue;
      }
    } catch (const std::bad_alloc&) {  // no memory for the operation: a temporary failure like ENOMEM
      ec = asio::error::no_memory;
    }
    ++taken;
    if (gone(ec)) continue;
    if (ec) {
      std::string text = "accept tcp " + server::EndpointText(acceptor.local_endpoint(ignored)) + ": accept4: ";
      if (temporary(ec)) {
        delay = delay.count() == 0 ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
        try {
          log::Print("http: Accept error: " + text + ec.message() + "; retrying in " + durationText(delay));
        } catch (const std::bad_alloc&) {  // the line is lost, not the accept loop
        }
        timer.expires_after(delay);
        co_await timer.async_wait(redirected(ec));
        continue;
      }
      listener.ending = Error(text + ec.message());
      task::StopLoops();
      co_return;
    }
    delay = milliseconds(0);
    try {
      server::Placement::Place at = placement->Take(server::IncomingCore(fd));
      tcp::socket socket(*loops[at.loop]);
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        placement->Left(at);
        continue;
      }
      task::Spawn(server::ServePlaced(std::move(socket), front, listener.open, server::Placed{placement, at, protocol}),
                  *loops[at.loop]);
    } catch (const std::bad_alloc&) {  // no memory for the connection: it closes, the others go on
    }
  }
}

// The first SIGTERM: stop accepting, close the idle connections, let the busy ones finish their
// request, and stop the loop when none is left, their lingering closes included, or the limit has
// passed. Only requests still open at the limit count as cut: a linger holds no request.
Task<void> stopOnTerm(asio::signal_set& signals, Listener& listener) {
  error_code ec;
  co_await signals.async_wait(redirected(ec));
  if (ec) co_return;
  signals.remove(SIGTERM, ec);  // back to the default action: a second SIGTERM ends the process at once
  listener.acceptor.close(ec);
  metrics::Draining();
  log::Print("http: draining " + counted(listener.open.Drain(), "connection"));

  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  output::FinishBy(deadline);  // pending output at exit gets what is left of the drain's limit
  while (!listener.open.Ended() && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(kStopPoll);
    co_await poll.async_wait(redirected(ec));
  }
  std::size_t cut = listener.open.Count();
  if (cut == 0)
    log::Print("http: drained");
  else
    listener.ending = Error("http: drain not finished after " + std::to_string(kStopLimit.count()) + "s; cutting " +
                            counted(cut, "request"));
  task::StopLoops();
}

}  // namespace

Error ListenAndServe(std::uint16_t port, FrontHandler front, Interfaces on) {
  asio::io_context& loop = task::Loop();
  Listener listener(loop);
  tcp::acceptor& acceptor = listener.acceptor;
  error_code ec;
  const bool loopback = on == Interfaces::Loopback;
  const std::string name =
      std::string("listen tcp ") + (loopback ? "127.0.0.1" : "") + ":" + std::to_string(port) + ": ";
  tcp::endpoint endpoint =
      loopback ? tcp::endpoint(asio::ip::address_v4::loopback(), port) : tcp::endpoint(tcp::v6(), port);
  acceptor.open(endpoint.protocol(), ec);
  // Every local interface: IPv6 and IPv4 on one socket where the system has IPv6, IPv4 otherwise.
  if (!ec && !loopback) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec && !loopback) {
    acceptor = tcp::acceptor(loop);
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Error(name + "socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(name + "bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(name + "listen: " + ec.message());
  // So that the accept loop can take what waits without waiting, and learns of a connection gone
  // from the backlog rather than waiting for the next one on the loop's thread.
  acceptor.non_blocking(true, ec);
  if (!ec) acceptor.set_option(asio::socket_base::enable_connection_aborted(true), ec);
  if (ec) return Error(name + "listen: " + ec.message());

  asio::signal_set signals(loop, SIGTERM);
  process::Serving();  // a SIGTERM held since start-up reaches `signals` now
  auto strand = asio::make_strand(loop);
  asio::co_spawn(strand, acceptLoop(listener, front), asio::detached);
  asio::co_spawn(strand, stopOnTerm(signals, listener), asio::detached);
  task::RunLoops();
  return listener.ending;
}

}  // namespace platform::http
