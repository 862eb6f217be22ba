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
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

  // Throws std::system_error when its thread cannot be made.
  Writer(Limits limits, DropNote note);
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

  std::unique_lock<std::mutex> enter();  // the lock, for a caller's short stay
  std::size_t backlog() const { return pending_.size() + writing_; }  // under lock_
  bool fits(std::size_t size) const;                                  // under lock_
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
  std::thread thread_;
};

}  // namespace platform::output
