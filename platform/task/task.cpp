#include "platform/task/task.h"

#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "platform/allocator/allocator.h"
#include "platform/log/log.h"

namespace platform::task {
namespace {

// Never inlined: a coroutine that resumes on another thread must not reuse the address it computed
// on the first one.
[[gnu::noinline]] Local*& currentSlot() {
  static thread_local Local* current = nullptr;
  return current;
}

// The loop this thread runs, and its index in Loops(), set by RunLoops.
thread_local boost::asio::io_context* ownLoop = nullptr;
thread_local int ownIndex = -1;

// The loop's executor, with one task's storage put on the thread around everything it runs. Asio
// resumes a coroutine through its executor, whatever the coroutine waited on, so the storage is
// there whenever the task runs. Properties go to the loop's executor: running inline when already
// on a loop thread, tracking work, never blocking.
template <class Inner>
class LocalExecutor {
 public:
  LocalExecutor(Inner inner, Local* local) noexcept : inner_(std::move(inner)), local_(local) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([local = local_, f = std::forward<F>(f)]() mutable {
      task_internal::Installed here(local);
      std::move(f)();
    });
  }

  template <class Property>
    requires boost::asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& p) const noexcept {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
    requires boost::asio::can_require<const Inner&, Property>::value
  auto require(const Property& p) const noexcept {
    using Required = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return LocalExecutor<Required>(boost::asio::require(inner_, p), local_);
  }

  // Two tasks' executors differ even on one loop: Asio runs a handler inline, skipping the
  // executor, only when it finds the one it is already on.
  friend bool operator==(const LocalExecutor& a, const LocalExecutor& b) noexcept {
    return a.local_ == b.local_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const LocalExecutor& a, const LocalExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  Local* local_;
};

}  // namespace

Local* CurrentLocal() { return currentSlot(); }

task_internal::Installed::Installed(Local* local) : saved_(std::exchange(currentSlot(), local)) {}
task_internal::Installed::~Installed() { currentSlot() = saved_; }

Task<void> Done() { co_return; }

void Spawn(Task<void> task, boost::asio::io_context& loop) {
  auto local = std::make_unique<Local>();
  LocalExecutor executor(loop.get_executor(), local.get());
  // The storage goes with the completion, which runs once the task has ended.
  boost::asio::co_spawn(executor, std::move(task), [local = std::move(local)](const std::exception_ptr&) {});
}

unsigned Cores() {
#if defined(__linux__)
  // The cores this process may run on: a service pinned to two cores runs two threads.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::span<boost::asio::io_context* const> Loops() {
  // One thread each: the loop takes no lock for work posted from its own thread. Never destroyed:
  // objects of static lifetime (the HTTP client's pool) keep sockets on them until exit.
  static const auto* loops = [] {
    auto* made = new std::vector<boost::asio::io_context*>(Cores());
    for (auto& loop : *made) loop = new boost::asio::io_context(1);
    return made;
  }();
  return *loops;
}

boost::asio::io_context& Loop() { return ownLoop != nullptr ? *ownLoop : *Loops().front(); }

int LoopIndex() { return ownIndex; }

namespace {

// The loops' threads between StartLoops and the end of RunLoops, and each loop's arena.
struct Started {
  std::mutex lock;
  bool running = false;
  std::vector<std::thread> threads;
  std::vector<allocator::Arena> arenas;
};
Started& started() {
  static auto* state = new Started();
  return *state;
}

// Runs `context` on this thread until it is stopped. Asio lets an exception out of run() where a
// handler threw, and run() may be called again after it: only that handler's operation is lost.
void runUntilStopped(boost::asio::io_context& context) {
  auto busy = boost::asio::make_work_guard(context);
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      try {
        log::Print(std::string("event loop: ") + e.what() + "; going on");
      } catch (...) {  // no memory for the line either: the loop matters more
      }
    }
  }
}

void runLoop(std::size_t index, allocator::Arena arena) {
  allocator::Use(arena);
  ownLoop = Loops()[index];
  ownIndex = static_cast<int>(index);
  runUntilStopped(*ownLoop);
  ownLoop = nullptr;
  ownIndex = -1;
}

// Each loop's reactor, made now: a timer needs it, and its service stays with the loop.
Error makeReactors(std::span<boost::asio::io_context* const> loops) {
  try {
    for (boost::asio::io_context* loop : loops) boost::asio::steady_timer made(*loop);
    // The signal service of the first loop, which the server's SIGTERM handling uses: a pipe.
    boost::asio::signal_set none(*loops.front());
  } catch (const std::exception& e) {
    return Error(std::string("event loop: ") + e.what());
  }
  return Error();
}

}  // namespace

Error StartLoops() {
  std::span<boost::asio::io_context* const> loops = Loops();
  Started& state = started();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.running) return Error();
  if (Error err = makeReactors(loops)) return err;
  while (state.arenas.size() < loops.size()) {
    Result<allocator::Arena> arena = allocator::NewArena();
    if (!arena.Ok()) return arena.Failure();
    state.arenas.push_back(*arena);
  }
  for (boost::asio::io_context* loop : loops) loop->restart();
  try {
    for (std::size_t i = 1; i < loops.size(); ++i) state.threads.emplace_back(runLoop, i, state.arenas[i]);
  } catch (const std::system_error& e) {
    for (boost::asio::io_context* loop : loops) loop->stop();
    for (std::thread& thread : state.threads) thread.join();
    state.threads.clear();
    return Error(std::string("event loop: thread: ") + e.what());
  }
  state.running = true;
  return Error();
}

void RunLoops() {
  if (Error err = StartLoops()) throw std::runtime_error(err.Text());
  Started& state = started();
  runLoop(0, state.arenas.front());
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    threads.swap(state.threads);
    state.running = false;
  }
  for (std::thread& thread : threads) thread.join();
}

void StopLoops() {
  for (boost::asio::io_context* loop : Loops()) loop->stop();
}

boost::asio::io_context& BlockingPool() {
  static boost::asio::io_context* pool = [] {
    constexpr int kThreads = 4;
    // Never destroyed, nor freed when a thread cannot be made: those already made run on it.
    auto* context = new boost::asio::io_context(kThreads);
    for (int i = 0; i < kThreads; ++i) std::thread([context] { runUntilStopped(*context); }).detach();
    return context;
  }();
  return *pool;
}

Error StartBlockingPool() {
  try {
    (void)BlockingPool();
  } catch (const std::system_error& e) {
    return Error(std::string("blocking pool: thread: ") + e.what());
  }
  return Error();
}

Task<void> Sleep(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace platform::task
