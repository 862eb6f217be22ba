// Test support: runs one task to its end on the shared event loop and hands back its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "platform/task/task.h"

namespace testing_support {

// Keeps two threads running the shared loop until the test process ends, then stops and joins them
// before the loop itself is destroyed.
inline void RunLoop() {
  struct Runner {
    Runner() : guard(boost::asio::make_work_guard(platform::task::Loop())) {
      for (int i = 0; i < 2; ++i) threads.emplace_back([] { platform::task::Loop().run(); });
    }
    ~Runner() {
      platform::task::Loop().stop();
      for (std::thread& t : threads) t.join();
    }
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::vector<std::thread> threads;
  };
  static Runner runner;
}

template <class T>
T RunTask(platform::Task<T> task) {
  RunLoop();
  return boost::asio::co_spawn(platform::task::Loop(), std::move(task), boost::asio::use_future).get();
}

}  // namespace testing_support
