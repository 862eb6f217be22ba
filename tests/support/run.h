// Test support: runs one task to its end on the shared event loop and hands back its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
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

// What a task ended with, carried back to the test's thread. A failure travels as its text only:
// libstdc++ counts references to exception objects and their strings in code ThreadSanitizer cannot
// see, so an exception shared between a loop thread and the test's thread reads to it as a race.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<std::string> failure;
};
template <>
struct Outcome<void> {
  std::optional<std::string> failure;
};

template <class T>
platform::Task<Outcome<T>> Settle(platform::Task<T> task) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      outcome.value.emplace(co_await std::move(task));
    }
  } catch (const std::exception& e) {
    outcome.failure = e.what();
  }
  co_return outcome;
}

// A failure of the task is thrown again here as a std::runtime_error with the same text.
template <class T>
T RunTask(platform::Task<T> task) {
  RunLoop();
  Outcome<T> outcome =
      boost::asio::co_spawn(platform::task::Loop(), Settle(std::move(task)), boost::asio::use_future).get();
  if (outcome.failure) throw std::runtime_error(*outcome.failure);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace testing_support
