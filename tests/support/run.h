// Test support: runs one task to its end on a loop of its own and hands back its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/task/task.h"

namespace testing_support {

template <class T>
T RunTask(platform::Task<T> task) {
  boost::asio::io_context loop;
  auto done = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
  loop.run();
  return done.get();
}

}  // namespace testing_support
