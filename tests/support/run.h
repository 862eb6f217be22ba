// Test support: runs one task to its end on the shared event loop and hands back its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "platform/task/task.h"

namespace testing_support {

// Keeps two threads running the shared loop for the rest of the test process.
inline void RunLoop() {
  static bool started = [] {
    static auto guard = boost::asio::make_work_guard(platform::task::Loop());
    for (int i = 0; i < 2; ++i) std::thread([] { platform::task::Loop().run(); }).detach();
    return true;
  }();
  (void)started;
}

template <class T>
T RunTask(platform::Task<T> task) {
  RunLoop();
  return boost::asio::co_spawn(platform::task::Loop(), std::move(task), boost::asio::use_future).get();
}

}  // namespace testing_support
