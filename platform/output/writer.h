// Writer: bytes bound for file descriptors, written by a thread of its own, so that no caller ever
// sits in write(2) behind a slow or stalled reader.
//
//   Writer err({.backlog = 1 << 20, .drop = 4 << 20}, note);
//   co_await err.Write(STDERR_FILENO, line);  // a task: waits for room, holding no thread
//   err.WriteNow(STDERR_FILENO, line);        // code that cannot wait: taken at once, or dropped
//   err.Finish(deadline);                     // at exit: waits for the backlog until `deadline`
//
// Each call's bytes stay together and follow the bytes of every call taken before it, so the writes
// of one task keep their order and those of concurrent callers never mix. The thread writes what it
// finds with one write(2) for each stretch bound for one descriptor. Woken after a quiet spell, it
// writes the first bytes at once; after each write it gathers for two milliseconds before it looks
// again, so a busy spell, or a steady trickle, costs one write(2) per many calls and no wake-up.
//
// The backlog (taken, not yet written) is bounded: a Write that does not fit waits, in order of
// arrival, until the thread has written enough, and its task resumes on its own executor; a Write
// larger than the whole bound goes in alone once the backlog is empty. WriteNow never waits: it
// may pass the bound, up to the hard cap `drop`; past that its bytes are dropped and counted (one
// call, one line), and once the descriptor takes bytes again the thread writes the line `note`
// makes for the count, in the place of the lost lines.
//
// One Writer serves descriptors that share a reader (one pipe, file or terminal): its thread writes
// to one at a time, so their bytes never interleave. Descriptors with readers of their own each
// take a Writer, so that one stalled reader never holds the other's bytes.
// Thread-safe. Each call costs one copy of its bytes under one lock, held for a few dozen
// nanoseconds: a caller that finds it taken tries again for a moment before it sleeps in the kernel,
// so the loops printing at once do not trade futex calls. A child forked without exec
// has no writer thread: it must not write through a Writer its parent made.
//
// With slots, one per event loop, a call made on a loop's thread (task::LoopIndex) while the
// backlog is well within its bound goes to that loop's slot instead, under a lock that only the
// thread shares, once per gathering: the loops printing at once then touch no memory in common.
// The thread writes the slots' bytes with the rest; each loop's stay in the order they were taken.
// A call that finds its loop's slot full, the backlog near its bound or other calls waiting takes
// the shared lock, with the slot's bytes ahead of its own. Flush, Finish and Backlog count what
// the slots hold. A Writer with slots must outlive the loops' threads.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/task/task.h"

namespace platform::output {

// Writes all of `bytes` to `fd` in place, retrying short writes and waiting out a descriptor someone
// made non-blocking; gives up only when the descriptor fails (its reader is gone).
void WriteAll(int fd, std::string_view bytes);

class Writer {
 public:
  struct Limits {
    std::size_t backlog;  // bytes taken and not yet written, past which Write waits
    std::size_t drop;     // past which WriteNow drops; at least `backlog`
  };
  // The line that tells of `dropped` calls lost on `fd`.
  using DropNote = std::string (*)(int fd, std::size_t dropped);

  // Throws std::system_error when its thread cannot be made. `slots`: one for each of the first
  // that many loops; none, every call takes the shared lock.
  Writer(Limits limits, DropNote note, std::size_t slots = 0);
  ~Writer();  // writes everything still pending, then ends the thread
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Await it in the statement that calls it: `bytes` must stay valid until it resumes.
  [[nodiscard]] Task<void> Write(int fd, std::string_view bytes);
  void WriteNow(int fd, std::string_view bytes);

  // Bytes taken and not yet written.
  std::size_t Backlog();

  // Blocks until every byte taken so far, waiting Writes included, has been written.
  void Flush();
  // Flush for a process that is ending, given up at `deadline`; true when everything went out.
  // Waiting Writes are written but their tasks are not resumed, since the loop they would resume on
  // may be gone already.
  bool Finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct Run {  // consecutive bytes of the backlog bound for one descriptor
    int fd;
    std::size_t size;
  };
  struct Waiter {
    int fd;
    std::string_view bytes;
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> resume;
  };
  struct Dropped {
    int fd;
    std::size_t count;
  };

  // A loop's own stretch of the backlog, on a cache line of its own.
  struct alignas(64) Slot {
    std::mutex lock;  // taken by its loop, and by the thread once per gathering
    std::string bytes;
    std::vector<Run> runs;
    std::atomic<std::size_t> size{0};  // bytes.size(), for reading without the lock
    std::string out;                   // the thread's: what it took at its last gathering
    std::vector<Run> outRuns;
  };

  std::unique_lock<std::mutex> enter();  // the lock, for a caller's short stay
  // Under lock_ (the slots are read without theirs).
  std::size_t backlog() const { return pending_.size() + writing_ + slotted(); }
  std::size_t slotted() const;
  bool fits(std::size_t size) const;
  Slot* ownSlot();  // the calling loop's slot; none off the loops, or without slots
  // Takes the bytes into the calling loop's slot; false when they must take the shared lock.
  bool toSlot(int fd, std::string_view bytes);
  // Under the slot's lock: its bytes and runs go after `bytes` and `runs`.
  static void takeOut(Slot& slot, std::string& bytes, std::vector<Run>& runs);
  // Under lock_: the calling loop's slot goes ahead of what it takes next.
  void slotFirst();
  // Under lock_, on the thread: moves each slot's bytes to its `out`; returns how many.
  std::size_t gather();
  // Under lock_: stores what toSlot reads without it.
  void publish();
  // Under lock_: true when the thread sleeps, which it then no longer does.
  bool wakeNeeded();
  bool take(int fd, std::string_view bytes);  // under lock_; true when the thread is to be woken
  // Takes the bytes, lets go of `hold` and wakes the thread when the backlog was empty.
  void takeAndWake(std::unique_lock<std::mutex>& hold, int fd, std::string_view bytes);
  void countDropped(int fd);  // under lock_
  void takeNotes();           // under lock_, on the thread, once a write went through
  void run();

  const Limits limits_;
  const DropNote note_;
  std::mutex lock_;
  std::condition_variable work_;  // the thread waits here for bytes
  std::condition_variable idle_;  // Flush waits here for an empty backlog
  std::string pending_;
  std::vector<Run> runs_;
  std::size_t writing_ = 0;  // bytes the thread took and is writing
  std::deque<Waiter> waiters_;
  std::vector<Dropped> dropped_;
  bool sleeping_ = false;  // the thread waits for a wake-up: the next bytes taken give it one
  bool finishing_ = false;
  bool stopping_ = false;
  const std::size_t slotCount_;
  const std::size_t slotMost_;  // the bytes a slot may hold
  const std::unique_ptr<Slot[]> slots_;
  // Read by the loops without lock_, so apart from what it guards.
  alignas(64) std::atomic<std::size_t> outside_{0};  // pending_ and writing_, as of the last change
  std::atomic<bool> queued_{false};                  // waiters_ is not empty
  std::atomic<bool> asleep_{false};                  // sleeping_
  std::thread thread_;
};

}  // namespace platform::output
