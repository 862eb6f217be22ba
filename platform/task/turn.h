// The next turn of a loop: `co_await task::NextTurn();` lets the work already queued on the loop
// run and resumes the calling task after it, as `co_await asio::post(asio::use_awaitable)` would.
//
// What differs is the price on a busy loop. A post goes through the loop's queue, under its lock,
// once to enter it and once to leave it. Here the tasks that ask during one turn wait, in the order
// they asked, in a list of their loop's, and one post resumes them all: a loop serving many
// connections pays one trip through its queue per turn rather than one per connection. The one
// difference in order: a handler that a task queues after the first ask of the turn and before its
// own runs after it, not before it.
//
// A task may name a group, 0 to 255: `co_await task::NextTurn(group);`. A turn resumes its tasks
// group by group, in ascending order, and within a group in the order they asked. The connections
// of one client thread, grouped so, get their replies one after another, and that thread takes
// them all in one wake-up instead of one wake-up for each few.
//
// Each task resumes through its own executor, so its storage (task::Local) is on the thread again.
// Off the loops' threads it is a plain post.
#pragma once

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "platform/task/task.h"

namespace platform::task {
namespace task_internal {

inline constexpr std::size_t kGroups = 256;

template <class Resume>
struct Asked {
  std::uint8_t group;
  Resume resume;
};

// The tasks of one loop waiting for its next turn, in order, and whether a post will resume them.
// Each loop writes its own at every ask: a line of its own, so that no loop's ask costs another's.
template <class Resume>
struct alignas(64) Turn {
  std::vector<Asked<Resume>> waiting;
  std::vector<Asked<Resume>> resuming;  // the ones being resumed now; its room is reused
  std::vector<std::uint32_t> order;     // resuming's, by group, from `next` on
  std::size_t next = 0;
  bool posted = false;
};

// The calling loop's turn. One per loop, made once and never destroyed: a task left waiting when
// the loops stop stays suspended, as it would in a post that never ran.
template <class Resume>
Turn<Resume>& turnHere() {
  static auto* const turns = new std::vector<Turn<Resume>>(Loops().size());
  return (*turns)[static_cast<std::size_t>(LoopIndex())];
}

template <class Resume>
void resumeWaiting();

// Orders a turn's tasks by group, keeping the order they asked in within one: `order` gets the
// indices into `asked`. A counting pass, linear in the tasks whatever order they asked in; only
// the groups up to the highest asked for are counted.
template <class Resume>
void groupTogether(const std::vector<Asked<Resume>>& asked, std::vector<std::uint32_t>& order) {
  order.resize(asked.size());
  std::size_t highest = 0;
  for (const Asked<Resume>& task : asked) highest = std::max<std::size_t>(highest, task.group);
  std::uint32_t at[kGroups];  // by group: where its next task goes
  std::fill_n(at, highest + 1, 0);
  for (const Asked<Resume>& task : asked)
    if (task.group < highest) ++at[task.group + 1];
  for (std::size_t group = 1; group <= highest; ++group) at[group] += at[group - 1];
  for (std::size_t i = 0; i < asked.size(); ++i) order[at[asked[i].group]++] = static_cast<std::uint32_t>(i);
}

// Room for one more ask, in the list and in the order it is resumed in, so that neither the ask
// nor the turn allocates after a task has been moved into the list.
template <class Resume>
void roomForOneMore(Turn<Resume>& turn) {
  const std::size_t needed = turn.waiting.size() + 1;
  if (turn.waiting.capacity() < needed) turn.waiting.reserve(2 * needed);
  if (turn.order.capacity() < needed) turn.order.reserve(2 * needed);
}

template <class Resume>
void postResume(Turn<Resume>& turn) {
  boost::asio::post(Loop(), [] { resumeWaiting<Resume>(); });
  turn.posted = true;
}

template <class Resume>
void resumeWaiting() {
  Turn<Resume>& turn = turnHere<Resume>();
  turn.posted = false;
  // What a resume that threw left goes first; the tasks that asked since wait for the next turn.
  if (turn.next == turn.order.size()) {
    turn.resuming.clear();
    turn.next = 0;
    turn.resuming.swap(turn.waiting);
    groupTogether(turn.resuming, turn.order);
  }
  try {
    // A resumed task that asks again waits for the turn after this one.
    while (turn.next < turn.order.size())
      boost::asio::dispatch(std::move(turn.resuming[turn.order[turn.next++]].resume));
  } catch (...) {
    // Only Asio's own allocations can fail here; as with a handler that throws out of a post, the
    // loop goes on, and so do the tasks still waiting.
    if (!turn.posted && (turn.next < turn.order.size() || !turn.waiting.empty())) postResume(turn);
    throw;
  }
  // Tasks that asked while the ones a failed resume had left were resumed wait for a turn of their own.
  if (!turn.waiting.empty() && !turn.posted) postResume(turn);
}

}  // namespace task_internal

inline auto NextTurn(std::uint8_t group = 0) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [group](auto resume) {
        using Resume = decltype(resume);
        // Off the loops' threads (a connection served alone on a context of its own): a plain post.
        if (LoopIndex() < 0) return boost::asio::post(std::move(resume));
        task_internal::Turn<Resume>& turn = task_internal::turnHere<Resume>();
        if (!turn.posted) task_internal::postResume(turn);  // a failure leaves nothing queued
        try {
          task_internal::roomForOneMore(turn);
        } catch (const std::bad_alloc&) {
          return boost::asio::post(std::move(resume));  // untouched: a post of its own
        }
        turn.waiting.push_back({group, std::move(resume)});  // in the room made: cannot fail
      },
      boost::asio::use_awaitable);
}

}  // namespace platform::task
