// OpenConnections: the open connections of one server, so that a stop can let the requests in
// flight finish while the idle connections close at once.
//
//   OpenConnections open;
//   OpenConnections::Member me;
//   open.Join(me, socket);             // when the connection starts, on the socket's own loop
//   if (!open.Idle(me)) co_return;     // about to wait for the next request; false once draining
//   open.Busy(me);                     // a request's first bytes are in
//   open.Linger(me);                   // closing: the last reply is written, input is dropped
//   open.Leave(me);                    // before the socket closes
//   open.Depart(me);                   // moving to another loop: out here, and once joined
//   open.Arrived();                    //   there, this
//
//   std::size_t n = open.Drain();      // from any thread
//   bool ended = open.Ended();         // Count(): the connections not yet closing
//
// Drain wakes every idle member by cancelling its socket's pending operations, on the member's
// own loop: a job posted there, so that no Asio object is touched across threads and the socket
// stays whole for a lingering close. (A shutdown of the receive side would wake it too, but it
// turns later input into a reset, which destroys the replies still queued.) A member that goes
// idle after the drain began is told so by Idle. Busy members finish their request; the server
// then closes them after the reply. Lingering members count apart: they hold no request, yet the
// drain waits for them (within its own limit), so that their replies get out before the exit.
// Thread-safe. Join, Linger, Leave, Depart and Arrived take one lock (once per connection or
// move); Idle is a store and an atomic load, Busy a store. A member's state is only touched on its
// own loop.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <mutex>

namespace platform::http {

class OpenConnections {
 public:
  class Member {
   public:
    Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    friend class OpenConnections;
    enum class State { Busy, Idle, Lingering };
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    boost::asio::ip::tcp::socket* socket_ = nullptr;
    const void* loop_ = nullptr;  // the execution context the socket lives on
    State state_ = State::Busy;
    bool joined_ = false;
  };

  // `socket` outlives the membership; Join runs on its loop.
  void Join(Member& member, boost::asio::ip::tcp::socket& socket);
  void Leave(Member& member);  // idempotent; must come before the socket closes
  void Linger(Member& member);
  // Leaves for another loop: the drain does not end until the connection has joined there and
  // called Arrived, or given up and called it.
  void Depart(Member& member);
  void Arrived();

  // Marks `member` waiting for its next request; false once draining (close instead of waiting).
  bool Idle(Member& member);
  void Busy(Member& member) { member.state_ = Member::State::Busy; }

  bool Draining() const { return draining_.load(); }
  // Starts the drain; returns how many connections are open, lingering ones left out.
  std::size_t Drain();
  std::size_t Count() const;
  // Nothing open, lingering or being woken: the drain is over, and this object may go.
  bool Ended() const;

 private:
  void wakeIdle(const void* loop);
  void leave(Member& member);  // with lock_ held

  mutable std::mutex lock_;
  Member* first_ = nullptr;
  std::size_t count_ = 0;              // joined, not lingering
  std::size_t lingering_ = 0;          // joined, lingering
  std::size_t departed_ = 0;           // left for another loop, not yet arrived
  std::atomic<std::size_t> wakes_{0};  // jobs posted by Drain that have not finished
  std::atomic<bool> draining_{false};
};

}  // namespace platform::http
