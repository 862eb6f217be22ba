#include "platform/output/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

namespace platform::output {
namespace {

using namespace std::chrono_literals;

std::string countedNote(int, std::size_t dropped) { return "dropped " + std::to_string(dropped) + "\n"; }

std::size_t pipeCapacity(int fd) {
#if defined(F_GETPIPE_SZ)
  return static_cast<std::size_t>(fcntl(fd, F_GETPIPE_SZ));
#else
  (void)fd;
  return 65536;
#endif
}

std::string lineFor(int task, int index) {
  std::string head = "task " + std::to_string(task) + " line " + std::to_string(index) + " ";
  return head + std::string(1000 - head.size() - 1, '.') + "\n";
}

// Checks that every line of `out` is one of lineFor's, whole, and that each task's lines come in
// order; counts each task's lines in `next`.
void expectWholeLinesInOrder(const std::string& out, std::map<int, int>& next) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    int task = -1, index = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "task %d line %d ", &task, &index), 2) << line.substr(0, 40);
    ASSERT_EQ(line + "\n", lineFor(task, index)) << "a line was cut or mixed with another";
    EXPECT_EQ(index, next[task]++) << "task " << task;
  }
}

// Starts a task on `loop` that writes `lines` of lineFor(task, ...) to `fd`, counting each line
// the writer took in `taken` and the task's end in `done`.
void spawnPrinter(boost::asio::io_context& loop, Writer& writer, int fd, int task, int lines, std::atomic<int>& taken,
                  std::atomic<int>& done) {
  boost::asio::co_spawn(
      loop,
      [&writer, fd, task, lines, &taken, &done]() -> Task<void> {
        for (int i = 0; i < lines; ++i) {
          std::string line = lineFor(task, i);
          co_await writer.Write(fd, line);
          ++taken;
        }
        ++done;
      },
      boost::asio::detached);
}

// Reads `bytes` from `fd`, or what came before a long silence.
std::string readPipe(int fd, std::size_t bytes) {
  std::string text;
  char chunk[65536];
  while (text.size() < bytes) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// What `fd` holds now, or what comes within a long silence.
std::string readSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 20000) <= 0) return "";
  char chunk[65536];
  ssize_t n = read(fd, chunk, sizeof chunk);
  return n > 0 ? std::string(chunk, static_cast<std::size_t>(n)) : "";
}

TEST(Writer, AFullBacklogHoldsTheWritingTasksButNotTheirThread) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::size_t pipeSize = pipeCapacity(ends[1]);
  constexpr std::size_t kLimit = 8 * 1024;
  constexpr int kTasks = 4, kLines = 100;
  constexpr std::size_t kLine = 1000;
  {
    Writer writer({.backlog = kLimit, .drop = 4 * kLimit}, countedNote);
    // One thread runs every task: a task that held it in write(2) would stop all of them.
    boost::asio::io_context loop;
    auto guard = boost::asio::make_work_guard(loop);
    std::thread runner([&loop] { loop.run(); });

    std::atomic<int> taken{0}, done{0};
    for (int task = 0; task < kTasks; ++task) spawnPrinter(loop, writer, ends[1], task, kLines, taken, done);
    // Code that cannot wait is never held, whatever the backlog.
    std::thread plain([&writer, &ends] {
      for (int i = 0; i < 10; ++i) writer.WriteNow(ends[1], "now " + std::to_string(i) + "\n");
    });
    plain.join();
    // The loop's thread is free: a task that writes nothing runs to its end.
    auto other = boost::asio::co_spawn(
        loop, []() -> Task<int> { co_return 7; }, boost::asio::use_future);
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(other.get(), 7);

    // Taken: what the pipe holds, plus at most the bound.
    EXPECT_LE(taken * kLine, pipeSize + kLimit);
    EXPECT_LT(done, kTasks);

    // Drained: every line is there, whole, and each task's lines come in the order it wrote them.
    std::string out = readPipe(ends[0], kTasks * kLines * kLine + 60);
    std::map<int, int> next;
    int now = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("now ", 0) == 0) {
        EXPECT_EQ(line, "now " + std::to_string(now++));
        continue;
      }
      int task = -1, index = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "task %d line %d ", &task, &index), 2) << line.substr(0, 40);
      ASSERT_EQ(line + "\n", lineFor(task, index));
      EXPECT_EQ(index, next[task]++) << "task " << task;
    }
    EXPECT_EQ(now, 10);
    for (int task = 0; task < kTasks; ++task) EXPECT_EQ(next[task], kLines) << "task " << task;
    writer.Flush();
    guard.reset();
    runner.join();
    EXPECT_EQ(done, kTasks);
  }
  close(ends[0]);
  close(ends[1]);
}

// Several loops, each on a thread of its own, print at once, as the service's loops do: the shared
// bound holds them all while nobody reads, and then every line comes out whole, each task's lines in
// the order it wrote them, over many of the writer's batches.
TEST(Writer, LoopsPrintingAtOnceKeepEachTasksLinesWholeAndInOrder) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::size_t pipeSize = pipeCapacity(ends[1]);
  constexpr std::size_t kLimit = 8 * 1024, kLine = 1000;
  constexpr int kLoops = 4, kTasks = 3, kLines = 200;
  std::string out;
  std::atomic<int> taken{0}, done{0};
  {
    Writer writer({.backlog = kLimit, .drop = 4 * kLimit}, countedNote);
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    for (int l = 0; l < kLoops; ++l) {
      loops.push_back(std::make_unique<boost::asio::io_context>(1));
      guards.push_back(boost::asio::make_work_guard(*loops.back()));
      for (int t = 0; t < kTasks; ++t)
        spawnPrinter(*loops.back(), writer, ends[1], l * kTasks + t, kLines, taken, done);
      threads.emplace_back([&loop = *loops.back()] { loop.run(); });
    }
    // Every loop's thread is free while its tasks wait for room.
    for (auto& loop : loops) {
      auto other = boost::asio::co_spawn(
          *loop, []() -> Task<int> { co_return 7; }, boost::asio::use_future);
      ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
    }
    EXPECT_LE(taken * kLine, pipeSize + kLimit);
    EXPECT_EQ(done, 0);

    std::thread reader([&] { out = readPipe(ends[0], kLoops * kTasks * kLines * kLine); });
    guards.clear();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(done, kLoops * kTasks);
    reader.join();
  }
  std::map<int, int> next;
  expectWholeLinesInOrder(out, next);
  for (int task = 0; task < kLoops * kTasks; ++task) EXPECT_EQ(next[task], kLines) << "task " << task;
  close(ends[0]);
  close(ends[1]);
}

// What a flow of calls leaves pending when the writer goes is written first, not lost.
TEST(Writer, WhatIsPendingWhenTheWriterGoesIsWritten) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  constexpr int kLines = 300;
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += "line " + std::to_string(i) + "\n";
  std::string out;
  std::thread reader([&] { out = readPipe(ends[0], expected.size()); });
  {
    Writer writer({.backlog = 1 << 20, .drop = 4 << 20}, countedNote);
    for (int i = 0; i < kLines; ++i) writer.WriteNow(ends[1], "line " + std::to_string(i) + "\n");
  }
  reader.join();
  EXPECT_EQ(out, expected);
  close(ends[0]);
  close(ends[1]);
}

// What is larger than the whole bound still goes out, alone, once the backlog is empty.
TEST(Writer, AWriteLargerThanTheBoundGoesInAlone) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string big(200 * 1024, 'b');
  std::string out;
  std::thread reader([&] { out = readPipe(ends[0], big.size() + 2); });
  {
    Writer writer({.backlog = 1024, .drop = 4096}, countedNote);
    boost::asio::io_context loop;
    boost::asio::co_spawn(
        loop,
        [&]() -> Task<void> {
          co_await writer.Write(ends[1], "a\n");
          co_await writer.Write(ends[1], big);
        },
        boost::asio::detached);
    loop.run();
  }
  reader.join();
  EXPECT_EQ(out, "a\n" + big);
  close(ends[0]);
  close(ends[1]);
}

// Lines that cannot wait, written to a descriptor nobody reads: past the hard cap they are dropped,
// so what is taken stays bounded, and once the reader comes back a note stands where they were.
TEST(Writer, LinesPastTheCapAreDroppedAndCountedWhereTheyWereLost) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  constexpr std::size_t kDrop = 32 * 1024, kLine = 100;
  constexpr int kLines = 2000;
  const std::size_t pipeSize = pipeCapacity(ends[1]);
  auto numbered = [](int i) {
    std::string head = "now " + std::to_string(i) + " ";
    return head + std::string(kLine - head.size() - 1, '.') + "\n";
  };
  {
    Writer writer({.backlog = 8 * 1024, .drop = kDrop}, countedNote);
    for (int i = 0; i < kLines; ++i) writer.WriteNow(ends[1], numbered(i));  // never waits
    std::string out;
    int seen = 0, dropped = 0, notes = 0, next = 0;
    // Read until every line is accounted for, written or counted.
    while (seen + dropped < kLines) {
      std::string more = readSome(ends[0]);
      ASSERT_FALSE(more.empty()) << seen << " seen, " << dropped << " dropped";
      out += more;
      std::size_t end;
      while ((end = out.find('\n')) != std::string::npos) {
        std::string line = out.substr(0, end + 1);
        out.erase(0, end + 1);
        int count = 0;
        if (std::sscanf(line.c_str(), "dropped %d", &count) == 1) {
          ++notes;
          dropped += count;
          next += count;  // the lines after the note are the ones after those it counts
          continue;
        }
        ASSERT_EQ(line, numbered(next)) << "a line was cut, or lost without a count";
        ++next;
        ++seen;
      }
    }
    EXPECT_EQ(seen + dropped, kLines);
    EXPECT_GE(notes, 1);
    // Taken while nobody read: what the pipe held, plus at most the cap.
    EXPECT_LE(static_cast<std::size_t>(seen) * kLine, pipeSize + kDrop + kLine);
    writer.Flush();
  }
  close(ends[0]);
  close(ends[1]);
}

// At exit a stalled descriptor gets until the deadline, and no longer; one that moves gets what it
// needs.
TEST(Writer, FinishGivesUpAtItsDeadlineWhileTheDescriptorIsStalled) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string chunk(1000, 'x');
  fcntl(ends[1], F_SETFL, O_NONBLOCK);  // filled here without waiting
  while (write(ends[1], chunk.data(), chunk.size()) > 0) {
  }
  fcntl(ends[1], F_SETFL, 0);
  {
    Writer writer({.backlog = 8 * 1024, .drop = 32 * 1024}, countedNote);
    writer.WriteNow(ends[1], chunk);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.Finish(start + 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the wait outlived its deadline";

    std::thread reader([&] { readPipe(ends[0], std::string::npos); });
    EXPECT_TRUE(writer.Finish(std::chrono::steady_clock::now() + 20s));
    close(ends[1]);  // the reader sees the end once the writer is done
    reader.join();
  }
  close(ends[0]);
}

// Writes `lines` of lineFor(task, ...) to `fd`, Writes and WriteNows taking turns, then counts
// itself in `done`.
Task<void> alternating(Writer& writer, int fd, int task, int lines, std::atomic<std::size_t>& done) {
  for (int i = 0; i < lines; ++i) {
    std::string line = lineFor(task, i);
    if (i % 2 == 0)
      co_await writer.Write(fd, line);
    else
      writer.WriteNow(fd, line);
  }
  ++done;
}

// Through the loops' slots, with a bound so near their margin that many calls take the shared
// lock and some wait: each task's lines, Writes and WriteNows taking turns, come whole and in
// order, and a Flush returns only once the slots' bytes are written too.
TEST(Writer, SlotsKeepEachTasksLinesWholeAndInOrder) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::span<boost::asio::io_context* const> loops = task::Loops();
  constexpr int kTasks = 3, kLines = 300;
  constexpr std::size_t kLine = 1000;
  const std::size_t total = loops.size() * kTasks * kLines * kLine;
  std::string out;
  std::thread reader([&] { out = readPipe(ends[0], total); });
  {
    Writer writer({.backlog = (loops.size() + 1) * 16 * 1024, .drop = 1 << 30}, countedNote, loops.size());
    std::thread runner([] { task::RunLoops(); });
    std::this_thread::sleep_for(50ms);  // the loops are running: work spawned now is not lost
    std::atomic<std::size_t> done{0};
    for (std::size_t l = 0; l < loops.size(); ++l)
      for (int t = 0; t < kTasks; ++t)
        task::Spawn(alternating(writer, ends[1], static_cast<int>(l) * kTasks + t, kLines, done), *loops[l]);
    for (int i = 0; i < 2000 && done < loops.size() * kTasks; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done, loops.size() * kTasks);
    writer.Flush();
    EXPECT_EQ(writer.Backlog(), 0u);
    task::StopLoops();
    runner.join();
  }
  reader.join();
  EXPECT_EQ(out.size(), total);
  std::map<int, int> next;
  expectWholeLinesInOrder(out, next);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
}  // namespace platform::output
