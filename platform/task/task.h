// Tasks: how the system's code waits without holding a thread.
//
// Every request runs as a C++20 coroutine (`Task<T>`) on an event loop. There is one loop per core,
// each run by a thread of its own (RunLoops), so a connection's sockets, timers and wake-ups stay on
// one thread, with no lock shared between the loops. A coroutine that waits (`co_await`) gives its
// thread back; awaiting an object of another loop works too, the coroutine resuming on its own.
//
//   Task<std::string> LoadName(int id) {
//     co_return co_await task::RunBlocking([id] { return queryName(id); });  // blocking work
//   }
//
// A task started with `Spawn` has storage of its own (`Local`), a few words that the layer above
// gives a meaning (the request context lives there). It is on the thread whenever that task runs,
// whatever resumed it: a platform wait, a plain Asio timer or channel, another Asio-based library.
// Tasks the task starts on its executor (awaitable operators, co_spawn) share it, and a blocking
// job sees it while it runs. A task must not read it after the task that owns it has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/error.h"

namespace platform {

// Asio's own awaitable, not a wrapper: a coroutine needs a concrete awaitable type, and one of ours
// would cost a coroutine frame per await. So this one Asio type is in every handler's signature.
template <class T = void>
using Task = boost::asio::awaitable<T>;

namespace task {

// Storage that belongs to one task: room for a small record of plain values, zeroed at the start.
class Local {
 public:
  // The record kept here. One type per program: the storage has no idea what it holds.
  template <class T>
  T& As() {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    static_assert(sizeof(T) <= sizeof bytes_ && alignof(T) <= alignof(std::max_align_t));
    return *std::launder(reinterpret_cast<T*>(bytes_));
  }
  void Clear() { std::memset(bytes_, 0, sizeof bytes_); }

 private:
  alignas(std::max_align_t) unsigned char bytes_[4 * sizeof(void*)]{};
};

// The storage of the task running on this thread; null outside a task started with Spawn.
Local* CurrentLocal();

// A task with nothing to do, for a function that hands on another function's task on some paths
// rather than awaiting it in a frame of its own, and has finished by itself on others.
Task<void> Done();

// Starts `task` on `loop`, detached, with a `Local` of its own that lives as long as it.
void Spawn(Task<void> task, boost::asio::io_context& loop);

namespace task_internal {
// Puts `local` on this thread for as long as it lives, and what was there back after.
class Installed {
 public:
  explicit Installed(Local* local);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  Local* saved_;
};
}  // namespace task_internal

// The number of cores this process may run on: the number of loops.
unsigned Cores();

// The event loop of the calling thread when RunLoops runs it; else the first loop.
boost::asio::io_context& Loop();

// The loops, Cores() of them; the first is the one Loop() gives outside RunLoops.
std::span<boost::asio::io_context* const> Loops();

// The index in Loops() of the loop the calling thread runs under RunLoops; -1 on any other thread.
int LoopIndex();

// Makes everything the loops need before they serve: each loop's reactor (on Linux an epoll, an
// eventfd and a timerfd, which Asio would otherwise make at the first socket or timer placed on
// it, while serving), the signal service of the first, an allocator arena each, and the threads
// of every loop but the first, which then run. Fails, naming what could not be had, when a
// descriptor, an arena or a thread cannot be made; nothing runs then. Start-up calls it; RunLoops
// calls it when nothing has.
Error StartLoops();
// Runs every loop on a thread of its own (the caller runs the first) until StopLoops; loops without
// work keep running. A handler that throws out of a loop (an allocation failing in Asio's own
// code, beyond any task's reach) is logged and loses only its own operation: the loop goes on.
void RunLoops();
// Makes RunLoops return: every loop stops. From any thread.
void StopLoops();

// The pool for blocking work (MySQL calls): never run those on an event-loop thread. A fixed set
// of threads, started at the first use.
boost::asio::io_context& BlockingPool();
// Starts the blocking pool's threads now, or fails naming why; start-up calls it.
Error StartBlockingPool();

// Runs `work` on the blocking pool and resumes the calling task with its result.
template <class F>
Task<std::invoke_result_t<F>> RunBlocking(F work) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      BlockingPool(),
      [work = std::move(work), local = CurrentLocal()]() mutable -> Task<R> {
        task_internal::Installed here(local);
        co_return work();
      },
      boost::asio::use_awaitable);
}

// Waits `delay` without holding a thread.
Task<void> Sleep(std::chrono::milliseconds delay);

}  // namespace task
}  // namespace platform
