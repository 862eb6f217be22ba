// Test support: runs one task to its end on the shared event loop and hands back its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/task/task.h"

namespace testing_support {

// Runs the loops as the service does, each on one thread of its own (task::RunLoops), until the
// test process ends; then stops them and joins before the loops' users are destroyed. Tasks a test
// starts on task::Loop() run on the first loop's thread.
inline void RunLoop() {
  struct Runner {
    Runner() : thread([] { platform::task::RunLoops(); }) {
      // Once the first loop runs, every loop has been started: a stop from here on is not undone.
      std::promise<void> running;
      boost::asio::post(platform::task::Loop(), [&] { running.set_value(); });
      running.get_future().wait();
    }
    ~Runner() {
      platform::task::StopLoops();
      thread.join();
    }
    std::thread thread;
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
