#include "platform/output/writer.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/metrics/metrics.h"

namespace platform::output {
namespace {

namespace asio = boost::asio;

constexpr auto kGather = std::chrono::milliseconds(2);
// The most a slot holds, unless many slots must share a small bound (at most half of it in all).
// A call goes to its slot only while the backlog would stay within its bound even were every other
// slot full, so the bound holds without a look at the others.
constexpr std::size_t kSlotMost = 16 * 1024;
// The longest pause between a caller's tries at the lock before it sleeps for it, in spin-wait
// hints: the lock is held for a few dozen nanoseconds. The pauses double from one, so that callers
// spinning together do not keep taking the lock's cache line from its holder.
constexpr int kMostPauses = 64;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready{fd, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      return;
    }
  }
}

namespace {

// Writes each run's stretch of `bytes` to its descriptor.
template <class Runs>
void writeRuns(std::string_view bytes, const Runs& runs) {
  std::size_t at = 0;
  for (const auto& run : runs) {
    WriteAll(run.fd, bytes.substr(at, run.size));
    at += run.size;
  }
}

}  // namespace

Writer::Writer(Limits limits, DropNote note, std::size_t slots)
    : limits_(limits),
      note_(note),
      slotCount_(slots),
      slotMost_(slots != 0 ? std::min(kSlotMost, limits.backlog / (2 * slots)) : 0),
      slots_(slots != 0 ? std::make_unique<Slot[]>(slots) : nullptr),
      thread_([this] { run(); }) {}

Writer::~Writer() {
  Flush();
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

std::unique_lock<std::mutex> Writer::enter() {
  std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
  for (int pauses = 1; pauses <= kMostPauses && !hold.owns_lock(); pauses *= 2) {
    for (int i = 0; i < pauses; ++i) relax();
    (void)hold.try_lock();
  }
  if (!hold.owns_lock()) hold.lock();
  return hold;
}

bool Writer::fits(std::size_t size) const { return backlog() == 0 || backlog() + size <= limits_.backlog; }

std::size_t Writer::slotted() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < slotCount_; ++i) total += slots_[i].size.load();
  return total;
}

Writer::Slot* Writer::ownSlot() {
  const int index = task::LoopIndex();
  if (index < 0 || static_cast<std::size_t>(index) >= slotCount_) return nullptr;
  return &slots_[index];
}

bool Writer::toSlot(int fd, std::string_view bytes) {
  Slot* own = ownSlot();
  if (own == nullptr) return false;
  Slot& slot = *own;
  {
    std::lock_guard<std::mutex> hold(slot.lock);
    const std::size_t size = slot.bytes.size() + bytes.size();
    if (size > slotMost_ || queued_.load(std::memory_order_relaxed) ||
        outside_.load(std::memory_order_relaxed) + size + (slotCount_ - 1) * slotMost_ > limits_.backlog)
      return false;
    if (bytes.empty()) return true;
    if (slot.runs.empty() || slot.runs.back().fd != fd) slot.runs.push_back({fd, 0});  // may fail: a run of 0
    slot.bytes.append(bytes);
    slot.runs.back().size += bytes.size();
    // Before asleep_ is read: the thread sets asleep_ before it looks at the slots, so that of the
    // two, one sees the other.
    slot.size.store(size);
  }
  if (asleep_.load()) {
    std::unique_lock<std::mutex> hold(lock_);
    bool wake = wakeNeeded();
    hold.unlock();
    if (wake) work_.notify_one();
  }
  return true;
}

void Writer::takeOut(Slot& slot, std::string& bytes, std::vector<Run>& runs) {
  // What may fail for want of memory comes first, so that a failure leaves both sides whole.
  runs.reserve(runs.size() + slot.runs.size());
  bytes.append(slot.bytes);
  for (const Run& run : slot.runs) {
    if (runs.empty() || runs.back().fd != run.fd) runs.push_back({run.fd, 0});
    runs.back().size += run.size;
  }
  slot.bytes.clear();
  slot.runs.clear();
  slot.size.store(0);
}

void Writer::slotFirst() {
  Slot* slot = ownSlot();
  if (slot == nullptr) return;
  std::lock_guard<std::mutex> hold(slot->lock);
  if (slot->bytes.empty()) return;
  takeOut(*slot, pending_, runs_);
  publish();
}

std::size_t Writer::gather() {
  std::size_t taken = 0;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    Slot& slot = slots_[i];
    if (slot.size.load() == 0) continue;
    std::lock_guard<std::mutex> hold(slot.lock);
    // Swapped, not copied: the thread allocates nothing, so running out of memory cannot stop it.
    slot.out.swap(slot.bytes);
    slot.outRuns.swap(slot.runs);
    slot.size.store(0);
    taken += slot.out.size();
  }
  return taken;
}

void Writer::publish() {
  outside_.store(pending_.size() + writing_, std::memory_order_relaxed);
  queued_.store(!waiters_.empty(), std::memory_order_relaxed);
}

bool Writer::wakeNeeded() {
  if (!sleeping_) return false;
  sleeping_ = false;
  asleep_.store(false);
  return true;
}

bool Writer::take(int fd, std::string_view bytes) {
  if (bytes.empty()) return false;
  if (runs_.empty() || runs_.back().fd != fd) runs_.push_back({fd, 0});  // may fail: a run of 0
  pending_.append(bytes);
  runs_.back().size += bytes.size();
  publish();
  // Only a thread asleep for want of bytes needs a wake-up: one that is writing or gathering looks
  // for more on its own.
  return wakeNeeded();
}

void Writer::takeAndWake(std::unique_lock<std::mutex>& hold, int fd, std::string_view bytes) {
  bool wake = take(fd, bytes);
  hold.unlock();
  // Woken after the lock is let go: the thread must not wake only to wait for it.
  if (wake) work_.notify_one();
}

Task<void> Writer::Write(int fd, std::string_view bytes) {
  if (toSlot(fd, bytes)) co_return;
  {
    std::unique_lock<std::mutex> hold = enter();
    slotFirst();
    if (waiters_.empty() && fits(bytes.size())) {
      takeAndWake(hold, fd, bytes);
      co_return;
    }
  }
  metrics::OutputWaited();
  // Tracked, like any pending operation: the loop does not run out of work while a task waits here.
  asio::any_io_executor executor =
      asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto resume) {
        std::unique_lock<std::mutex> hold(lock_);
        if (waiters_.empty() && fits(bytes.size())) {  // the thread made room meanwhile
          takeAndWake(hold, fd, bytes);
          asio::post(executor, std::move(resume));
          return;
        }
        waiters_.push_back({fd, bytes, executor, std::move(resume)});
        publish();
      },
      asio::use_awaitable);
}

void Writer::WriteNow(int fd, std::string_view bytes) {
  if (toSlot(fd, bytes)) return;
  std::unique_lock<std::mutex> hold = enter();
  slotFirst();
  if (backlog() != 0 && backlog() + bytes.size() > limits_.drop) {
    countDropped(fd);
    return;
  }
  takeAndWake(hold, fd, bytes);
}

void Writer::countDropped(int fd) {
  for (Dropped& d : dropped_) {
    if (d.fd == fd) {
      ++d.count;
      return;
    }
  }
  dropped_.push_back({fd, 1});
}

void Writer::takeNotes() {
  for (Dropped& d : dropped_) {
    if (d.count == 0) continue;
    take(d.fd, note_(d.fd, d.count));
    d.count = 0;
  }
}

std::size_t Writer::Backlog() {
  std::lock_guard<std::mutex> hold(lock_);
  return backlog();
}

void Writer::Flush() {
  std::unique_lock<std::mutex> hold(lock_);
  idle_.wait(hold, [this] { return backlog() == 0 && waiters_.empty(); });
}

bool Writer::Finish(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(lock_);
  finishing_ = true;
  return idle_.wait_until(hold, deadline, [this] { return backlog() == 0 && waiters_.empty(); });
}

void Writer::run() {
#if defined(__linux__)
  // A batch thread: woken by a print, it waits for the loop thread's slice to end rather than taking
  // its core at once, so a busy loop is not switched away from for every wake-up.
  sched_param param{};
  ::sched_setscheduler(0, SCHED_BATCH, &param);
#endif
  std::string batch;
  std::vector<Run> runs;
  std::vector<Waiter> admitted;
  bool gathering = false;  // a batch went out just now
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (gathering) {
      // After a write, gather for a while before the next: the calls of a busy spell, or a steady
      // trickle of them, then cost one write(2) per many calls and no wake-up at all, since only a
      // thread asleep is woken. Bytes that find the thread asleep go out at once: a process killed
      // just after a quiet spell loses none.
      hold.unlock();
      std::this_thread::sleep_for(kGather);
      hold.lock();
      gathering = false;
    }
    while (pending_.empty() && !stopping_) {
      sleeping_ = true;
      asleep_.store(true);  // before the slots are looked at: see toSlot
      if (slotted() != 0) break;
      work_.wait(hold);
    }
    sleeping_ = false;
    asleep_.store(false);
    if (pending_.empty() && slotted() == 0) return;
    batch.swap(pending_);
    runs.swap(runs_);
    writing_ = batch.size() + gather();
    publish();
    hold.unlock();

    writeRuns(batch, runs);
    for (std::size_t i = 0; i < slotCount_; ++i) {
      Slot& slot = slots_[i];
      writeRuns(slot.out, slot.outRuns);
      slot.out.clear();
      slot.outRuns.clear();
    }
    runs.clear();
    batch.clear();
    if (batch.capacity() > 2 * limits_.backlog) std::string().swap(batch);  // a burst past the bound is not kept

    hold.lock();
    writing_ = 0;
    gathering = true;
    publish();
    takeNotes();
    while (!waiters_.empty() && fits(waiters_.front().bytes.size())) {
      take(waiters_.front().fd, waiters_.front().bytes);  // this thread is the one a wake-up is for
      admitted.push_back(std::move(waiters_.front()));
      waiters_.pop_front();
      publish();
    }
    if (backlog() == 0) idle_.notify_all();
    if (admitted.empty()) continue;
    bool finishing = finishing_;
    hold.unlock();
    for (Waiter& waiter : admitted) {
      if (finishing) {
        // Ending: the task is left suspended for good; its frame is kept rather than destroyed.
        static auto* parked = new std::vector<Waiter>;
        parked->push_back(std::move(waiter));
      } else {
        asio::post(waiter.executor, std::move(waiter.resume));
      }
    }
    admitted.clear();
    hold.lock();
  }
}

}  // namespace platform::output
