// Writer: bytes bound for file descriptors, written by a thread of its own, so that no caller ever
// sits in write(2) behind a slow or stalled reader.
//
//   Writer out(1 << 20);
//   co_await out.Write(STDOUT_FILENO, line);  // a task: waits for room, holding no thread
//   out.WriteNow(STDERR_FILENO, line);        // code that cannot wait: taken at once
//   out.Flush();                              // blocks until everything taken is written
//
// Each call's bytes stay together and follow the bytes of every call taken before it, so the writes
// of one task keep their order and those of concurrent callers never mix. Woken by the first bytes
// after a quiet spell, the thread gathers for two milliseconds, then writes what has piled up
// with one write(2) for each stretch bound for one descriptor. Nothing is dropped.
//
// The backlog (taken, not yet written) is bounded: a Write that does not fit waits, in order of
// arrival, until the thread has written enough, and its task resumes on its own executor; a Write
// larger than the whole bound goes in alone once the backlog is empty. WriteNow never waits and
// may pass the bound: it is for the few places that cannot wait, and for exit paths.
// Thread-safe. Each call costs one copy of its bytes under one lock. A child forked without exec
// has no writer thread: it must not write through a Writer its parent made.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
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

class Writer {
 public:
  explicit Writer(std::size_t backlogLimit);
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
  // Flush for a process that is ending: waiting Writes are written but their tasks are not
  // resumed, since the loop they would resume on may be gone already.
  void Finish();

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

  bool fits(std::size_t size) const;  // under lock_
  bool take(int fd, std::string_view bytes);  // under lock_; true when the thread is to be woken
  // Takes the bytes, lets go of `hold` and wakes the thread when the backlog was empty.
  void takeAndWake(std::unique_lock<std::mutex>& hold, int fd, std::string_view bytes);
  void run();

  const std::size_t limit_;
  std::mutex lock_;
  std::condition_variable work_;  // the thread waits here for bytes
  std::condition_variable idle_;  // Flush waits here for an empty backlog
  std::string pending_;
  std::vector<Run> runs_;
  std::size_t writing_ = 0;  // bytes the thread took and is writing
  std::deque<Waiter> waiters_;
  bool finishing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace platform::output
