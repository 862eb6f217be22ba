// Tasks: how the system's code waits without holding a thread.
//
// Every request runs as a C++20 coroutine (`Task<T>`) on the one event loop. A coroutine that
// waits (`co_await`) gives its thread back; it may resume on another thread of the loop.
//
//   Task<std::string> LoadName(int id) {
//     co_return co_await task::RunBlocking([id] { return queryName(id); });  // blocking work
//   }
//
// The request context (`Context`) follows the task: the front handler sets it, and every wait
// inside the platform goes through a `Suspension`, which takes the context off the thread while
// the task is away and puts it back on whichever thread resumes it. So code that reads it sees
// its own request's context, and a finished request's context is never left on a thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <type_traits>
#include <utility>

namespace platform::http {
class Request;
class ResponseWriter;
}  // namespace platform::http

namespace platform {

template <class T = void>
using Task = boost::asio::awaitable<T>;

namespace task {

// The current request context of the task running on this thread.
struct Context {
  http::Request* request = nullptr;
  http::ResponseWriter* writer = nullptr;
};

// The slot of this thread. Never inlined: a coroutine that resumes on another thread must not
// reuse the address it computed on the first one.
Context*& CurrentSlot();

// Holds the context aside across one wait: construct it before the co_await, let it end after.
class Suspension {
 public:
  Suspension() : saved_(std::exchange(CurrentSlot(), nullptr)) {}
  ~Suspension() { CurrentSlot() = saved_; }
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;

 private:
  Context* saved_;
};

// The number of cores this process may run on: the loop's thread count.
unsigned Cores();

// The event loop shared by the server, the HTTP client and everything that waits.
boost::asio::io_context& Loop();

// The pool for blocking work (MySQL calls): never run those on an event-loop thread.
boost::asio::thread_pool& BlockingPool();

// Runs `work` on the blocking pool and resumes the calling task with its result.
template <class F>
Task<std::invoke_result_t<F>> RunBlocking(F work) {
  using R = std::invoke_result_t<F>;
  Suspension away;
  co_return co_await boost::asio::co_spawn(
      BlockingPool(), [work = std::move(work)]() mutable -> Task<R> { co_return work(); },
      boost::asio::use_awaitable);
}

// Waits `delay` without holding a thread.
Task<void> Sleep(std::chrono::milliseconds delay);

}  // namespace task
}  // namespace platform
