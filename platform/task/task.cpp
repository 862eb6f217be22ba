#include "platform/task/task.h"

#include <boost/asio/steady_timer.hpp>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace platform::task {

[[gnu::noinline]] Context*& CurrentSlot() {
  static thread_local Context* current = nullptr;
  return current;
}

unsigned Cores() {
#if defined(__linux__)
  // The cores this process may run on: a service pinned to two cores runs two threads.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

boost::asio::io_context& Loop() {
  static boost::asio::io_context loop(static_cast<int>(Cores()));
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
