// Pool: the client's idle keep-alive connections, shared by every call in the process.
//
//   std::unique_ptr<Conn> c = Pool().Take(key);   // an idle connection for `key`, or null
//   // ... one request and its whole reply on it ...
//   Pool().Put(std::move(c));                     // back for the next call to that key
//
// At most 2 idle connections per key and 100 in all (the oldest goes to make room); one idle for
// 90 s is closed by a sweeper that runs on the shared loop while anything is idle. Take skips (and
// closes) connections the peer has closed or written to unasked. Thread-safe.
//
// A call that finds nothing idle waits: the first connection to its key that comes back (Put) goes
// straight to it, the oldest waiter first. Both prefer a connection and a call of the same loop:
// the socket's reads and writes complete on the loop it was opened on, and a call on another loop
// would be resumed across threads after each of them. A call dials at once when every connection
// out or being dialed for its key is owed to an earlier waiter already. Otherwise it gives them
// kDialGrace to come back, and dials only if none came to any call by then: while connections come
// back the calls are served in turn, and a dial would mostly come too late and be closed as one
// idle too many. One watch per key, running while calls wait, keeps the graces in the order they
// began, so that a wait costs no timer of its own. A dial that finishes after its call was served
// goes to the next waiter or stays idle under the rules above.
//
//   Waiting w = Pool().Wait(key);      // nothing idle: wait; dial now (w.dialNow), start the watch (w.watch)
//   std::shared_ptr<Waiter> due;       // the watch, until NextGrace returns nothing:
//   std::optional<Clock::time_point> next = Pool().NextGrace(key, due);  // `due`: grace over, dial for it
//   Pool().Offer(w.waiter, std::move(dialed));  // from the dial when it completes
//   Result<std::unique_ptr<Conn>> c = co_await w.waiter->Next();
//
// A connection the pool hands out is counted as out for its key until it is Put back or destroyed.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/client/conn.h"

namespace platform::http::client {

inline constexpr auto kIdleTimeout = std::chrono::seconds(90);
inline constexpr std::size_t kMaxIdlePerHost = 2;
inline constexpr std::size_t kMaxIdle = 100;
// How long a call waits for a connection that is out to come back before it dials its own: a few
// round trips to a nearby peer, little next to a dial's cost on both ends.
inline constexpr auto kDialGrace = std::chrono::microseconds(1000);

class ConnPool;

// A call waiting for a connection to one key: served once, by a connection coming back or by its
// own dial (or that dial's failure), whichever is first.
class Waiter {
 public:
  explicit Waiter(std::string key);
  // The connection (or the dial's failure) once one is handed over; a failure when the wait is
  // cancelled first (the call ran out of time).
  Task<Result<std::unique_ptr<Conn>>> Next();
  boost::asio::io_context& Home() const { return *home_; }

 private:
  friend class ConnPool;
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::string key_;
  boost::asio::io_context* home_;  // the loop the call runs on
  Signal ready_;
  Clock::time_point since_ = Clock::now();
  bool waiting_ = true;     // under the pool's lock
  bool dialedFor_ = false;  // under the pool's lock: its grace is over and a dial was started for it
  std::optional<Result<std::unique_ptr<Conn>>> handed_;
};

struct Waiting {
  std::shared_ptr<Waiter> waiter;
  bool dialNow;  // dial for it now
  bool watch;    // no watch is running for the key: start one
};

class ConnPool {
 public:
  std::unique_ptr<Conn> Take(const std::string& key);
  // Hands `c` to the first call waiting for its key, or keeps it idle.
  void Put(std::unique_ptr<Conn> c);
  // Registers a call waiting for a connection to `key`.
  Waiting Wait(std::string key);
  // For the watch of `key`: when the grace of its oldest waiter not yet dialed for ends. When that
  // has passed, the waiter is set in `due` and its dial counted. Nothing, and the watch is over,
  // once no call waits.
  std::optional<Clock::time_point> NextGrace(const std::string& key, std::shared_ptr<Waiter>& due);
  // The waiter's own dial completed: serves it if nothing came back first, else hands the
  // connection on as Put does (a failure is then dropped).
  void Offer(const std::shared_ptr<Waiter>& waiter, Result<std::unique_ptr<Conn>> dialed);
  // The waiter stops waiting (its call ended); what it was handed is closed.
  void Forget(const std::shared_ptr<Waiter>& waiter);
  // A connection handed out for `key` is gone without coming back.
  void Lost(const std::string& key);
  // Idle connections whose key ends with `suffix`; all of them when it is null.
  std::size_t Count(const std::string* suffix);
  // Connections idle, and handed out and not yet back, over every key.
  struct Counts {
    std::size_t idle;
    std::size_t out;
  };
  Counts Totals();

 private:
  // Everything the pool knows of one key.
  struct Peer {
    std::deque<std::unique_ptr<Conn>> idle;  // oldest first
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::size_t out = 0;             // handed out, not yet back
    std::size_t dialing = 0;         // dials for waiters in progress
    bool watched = false;            // a watch runs for the waiters' graces
    Clock::time_point lastReturned;  // when a connection last came back to a waiting call
    bool Unused() const { return idle.empty() && waiters.empty() && out == 0 && dialing == 0 && !watched; }
  };
  using Peers = std::map<std::string, Peer, std::less<>>;

  // All under lock_.
  void keep(std::unique_ptr<Conn> c);
  void hand(Peer& p, Waiter& w, Result<std::unique_ptr<Conn>> r);
  void leave(Peers::iterator it, Waiter& w);
  void dropIfUnused(Peers::iterator it);
  void evictOldest();
  void startSweeper();
  Task<void> sweep();

  std::mutex lock_;
  Peers peers_;
  std::size_t idleTotal_ = 0;
  bool sweeping_ = false;
};

ConnPool& Pool();

}  // namespace platform::http::client
