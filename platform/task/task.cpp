#include "platform/task/task.h"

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

}  // namespace platform::task
