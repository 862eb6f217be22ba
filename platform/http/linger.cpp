#include "platform/http/linger.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace platform::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kLingerLimit = std::chrono::seconds(2);
constexpr int kReadsPerTurn = 16;  // then the loop's other work gets its turn
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

enum class Turn {
  Drained,  // nothing more has arrived for now
  More,     // the turn ended with input still arriving
  Ended,    // the peer ended its side, or the socket failed
};

// Reads and drops what has arrived, without waiting.
Turn dropArrived(tcp::socket& socket) {
  thread_local std::array<char, 16384> scratch;  // what is read here is never looked at
  for (int i = 0; i < kReadsPerTurn; ++i) {
    error_code ec;
    socket.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block) return Turn::Drained;
    if (ec) return Turn::Ended;
  }
  return Turn::More;
}

Task<void> linger(tcp::socket& socket) {
  Turn turn = dropArrived(socket);
  if (turn == Turn::Ended) co_return;
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kLingerLimit;
  asio::steady_timer timer(executor, deadline);
  while (std::chrono::steady_clock::now() < deadline) {
    if (turn == Turn::More) {
      co_await asio::post(executor, asio::use_awaitable);
    } else {
      // Every read ended in would_block before this wait, so the next input wakes it.
      auto woke = co_await (socket.async_wait(tcp::socket::wait_read, kAsTuple) || timer.async_wait(kAsTuple));
      if (woke.index() == 1 || std::get<0>(std::get<0>(woke))) co_return;
    }
    turn = dropArrived(socket);
    if (turn == Turn::Ended) co_return;
  }
}

}  // namespace

Task<void> LingeringClose(tcp::socket& socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) co_await linger(socket);
  socket.close(ec);
}

}  // namespace platform::http
