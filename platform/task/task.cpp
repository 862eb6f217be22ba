#include "platform/task/task.h"

#include <boost/asio/steady_timer.hpp>
#include <thread>

namespace platform::task {

[[gnu::noinline]] Context*& CurrentSlot() {
  static thread_local Context* current = nullptr;
  return current;
}

boost::asio::io_context& Loop() {
  static boost::asio::io_context loop(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return loop;
}

boost::asio::thread_pool& BlockingPool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

Task<void> Sleep(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  Suspension away;
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace platform::task
