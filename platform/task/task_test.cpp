// The event loops: one thread each, a task staying on the loop it was started on whatever it waits
// for, and loops with nothing to do running until StopLoops; and the next turn of a loop.
#include "platform/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/task/turn.h"

namespace {

using namespace std::chrono_literals;
using platform::Task;
namespace task = platform::task;

struct Seen {
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::atomic<std::size_t> onOwnLoop{0};
  std::atomic<std::size_t> done{0};
};

Task<void> note(boost::asio::io_context* home, Seen* seen) {
  co_await task::Sleep(1ms);  // resumed by the loop's own timer
  if (&task::Loop() == home) ++seen->onOwnLoop;
  {
    std::lock_guard<std::mutex> hold(seen->lock);
    seen->threads.insert(std::this_thread::get_id());
  }
  ++seen->done;
}

TEST(Loops, EachLoopRunsOnAThreadOfItsOwnUntilStopped) {
  auto loops = task::Loops();
  ASSERT_EQ(loops.size(), task::Cores());
  for (int round = 0; round < 2; ++round) {  // the loops run again after a stop
    Seen seen;
    std::thread runner([] { task::RunLoops(); });
    // Started once the loops are idle: a loop that ended for lack of work would never run them.
    std::this_thread::sleep_for(50ms);
    for (boost::asio::io_context* loop : loops) task::Spawn(note(loop, &seen), *loop);
    for (int i = 0; i < 500 && seen.done < loops.size(); ++i) std::this_thread::sleep_for(10ms);
    task::StopLoops();
    runner.join();
    EXPECT_EQ(seen.done, loops.size()) << "round " << round;
    EXPECT_EQ(seen.onOwnLoop, loops.size()) << "round " << round;
    EXPECT_EQ(seen.threads.size(), loops.size()) << "round " << round;
  }
}

// What happened on the first loop, in order. Only that loop's thread writes it while the loops run.
struct Turns {
  std::vector<std::string> events;
  std::atomic<int> done{0};
};

// Asks for the next turn. The first task queues a handler before it asks, and asks again from its
// turn after queueing another.
Task<void> takeTurns(Turns* turns, int id) {
  task::Local* own = task::CurrentLocal();
  turns->events.emplace_back("asked " + std::to_string(id));
  if (id == 1) boost::asio::post(task::Loop(), [turns] { turns->events.emplace_back("queued before"); });
  co_await task::NextTurn();
  turns->events.emplace_back(task::CurrentLocal() == own ? "resumed " + std::to_string(id) : "foreign storage");
  if (id == 1) {
    boost::asio::post(task::Loop(), [turns] { turns->events.emplace_back("queued during the turn"); });
    co_await task::NextTurn();
    turns->events.emplace_back("resumed 1 again");
  }
  ++turns->done;
}

// Runs the loops until the `count` tasks that `spawn` starts, from a handler on the first loop, are
// done.
template <class Spawn>
void runOnFirstLoop(Turns& turns, int count, Spawn spawn) {
  std::thread runner([] { task::RunLoops(); });
  std::this_thread::sleep_for(50ms);
  boost::asio::io_context& first = *task::Loops().front();
  boost::asio::post(first, [&first, spawn] { spawn(first); });
  for (int i = 0; i < 500 && turns.done < count; ++i) std::this_thread::sleep_for(10ms);
  task::StopLoops();
  runner.join();
}

TEST(NextTurn, ResumesInTheOrderOfPostsWithEachTasksOwnStorage) {
  Turns turns;
  runOnFirstLoop(turns, 3, [&turns](boost::asio::io_context& first) {
    for (int id = 1; id <= 3; ++id) task::Spawn(takeTurns(&turns, id), first);
  });
  // Each a post would give: after what was queued before it asked, and a task that asks again from
  // its turn after what was queued meanwhile.
  EXPECT_EQ(turns.events,
            (std::vector<std::string>{"asked 1", "asked 2", "asked 3", "queued before", "resumed 1", "resumed 2",
                                      "resumed 3", "queued during the turn", "resumed 1 again"}));
}

// Asks for the next turn in a group, then asks again in the same group.
Task<void> takeGroupedTurns(Turns* turns, int id, std::uint8_t group) {
  turns->events.emplace_back("asked " + std::to_string(id));
  co_await task::NextTurn(group);
  turns->events.emplace_back("resumed " + std::to_string(id));
  co_await task::NextTurn(group);
  turns->events.emplace_back("again " + std::to_string(id));
  ++turns->done;
}

TEST(NextTurn, ResumesGroupByGroupInTheOrderAskedWithinOne) {
  Turns turns;
  const std::uint8_t groups[] = {255, 1, 255, 1, 0};
  runOnFirstLoop(turns, 5, [&turns, &groups](boost::asio::io_context& first) {
    for (int id = 1; id <= 5; ++id) task::Spawn(takeGroupedTurns(&turns, id, groups[id - 1]), first);
  });
  EXPECT_EQ(turns.events, (std::vector<std::string>{"asked 1", "asked 2", "asked 3", "asked 4", "asked 5", "resumed 5",
                                                    "resumed 2", "resumed 4", "resumed 1", "resumed 3", "again 5",
                                                    "again 2", "again 4", "again 1", "again 3"}));
}

TEST(NextTurn, OffTheLoopsIsAPost) {
  boost::asio::io_context alone;
  bool resumed = false;
  boost::asio::co_spawn(
      alone,
      [&resumed]() -> Task<void> {
        co_await task::NextTurn();
        resumed = true;
      },
      boost::asio::detached);
  alone.run();
  EXPECT_TRUE(resumed);
}

}  // namespace
