#include "platform/http/lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace platform::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using Outcome = asio::experimental::concurrent_channel<void(error_code, std::vector<tcp::endpoint>)>;
using Clock = std::chrono::steady_clock;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Threads for blocking lookups, started when a lookup finds none free, so a stuck one holds up only
// itself. At most kMaxThreads (past that, lookups wait their turn); a thread idle for kIdleExit ends.
class LookupThreads {
 public:
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr auto kIdleExit = std::chrono::seconds(10);

  // The thread that stays: lookups have one to wait for even when no other can be made.
  void Start() {
    std::lock_guard<std::mutex> hold(lock_);
    if (threads_ > 0) return;
    std::thread([this] { work(Idle::Stays); }).detach();
    ++threads_;
  }

  void Run(std::function<void()> job) {
    std::lock_guard<std::mutex> hold(lock_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      ready_.notify_one();
      return;
    }
    if (threads_ == kMaxThreads) return;
    try {
      std::thread([this] { work(Idle::Ends); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for one that is running (its caller's deadline holds).
    }
  }

 private:
  enum class Idle { Ends, Stays };

  void work(Idle idle) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      ++idle_;
      auto any = [this] { return !jobs_.empty(); };
      bool woken = true;
      if (idle == Idle::Stays)
        ready_.wait(hold, any);
      else
        woken = ready_.wait_for(hold, kIdleExit, any);
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      job();
      job = nullptr;  // its captures go before the lock is taken again
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;     // threads waiting for a job
  std::size_t threads_ = 0;  // threads running
};

// Both never destroyed: their threads may still be inside a lookup that never ends when the process
// exits. The context is never run: it only owns the resolver service that blocking lookups use.
LookupThreads& lookupThreads() {
  static auto* threads = new LookupThreads();
  return *threads;
}
asio::io_context& resolverContext() {
  static auto* context = new asio::io_context();
  return *context;
}

}  // namespace

Error StartLookups() {
  try {
    (void)resolverContext();
    lookupThreads().Start();
  } catch (const std::system_error& e) {
    return Error(std::string("lookup thread: ") + e.what());
  }
  return Error();
}

Task<Result<std::vector<tcp::endpoint>>> Lookup(std::string host, std::string port, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Room for the one result, so the lookup can hand it over and end even when nobody waits any more.
  auto outcome = std::make_shared<Outcome>(ex, 1);
  lookupThreads().Run([outcome, deadline, host = std::move(host), port = std::move(port)] {
    if (Clock::now() >= deadline) return;  // its caller has given up while it waited for a thread
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
    try {
      tcp::resolver resolver(resolverContext());
      auto results = resolver.resolve(host, port, ec);
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    } catch (const std::bad_alloc&) {  // the call fails; the thread, and the process, go on
      ec = asio::error::no_memory;
      endpoints.clear();
    }
    outcome->try_send(ec, std::move(endpoints));
  });
  asio::steady_timer timer(ex, deadline);
  auto first = co_await (outcome->async_receive(tuple) || timer.async_wait(tuple));
  if (first.index() == 1) co_return Error("i/o timeout");
  auto [ec, endpoints] = std::get<0>(std::move(first));
  if (ec) co_return Error(ec.message());
  co_return std::move(endpoints);
}

}  // namespace platform::http
