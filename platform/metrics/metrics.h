// Metrics: what the service counts for an operator's Prometheus, and the hooks that count it.
//
//   metrics::Start(8081);                        // start-up: reads METRICS_ADDR, listens when set
//
//   metrics::Connection counted;                  // the server: one per connection it serves
//   counted.Started();                            // a request's head is in
//   counted.Answered("GET", 200);                 // its reply is sent
//   metrics::Lookup lookup;                       // a failure unless set
//   lookup.Set(metrics::Lookup::Found);
//   metrics::ClientDialed();  metrics::DbOpened();  // and the other event hooks
//
// Off unless METRICS_ADDR is set: every hook then costs one relaxed load of a flag written before
// any loop runs, and nothing else (no clock read, no store). On, a hook adds to counters of its
// thread's own shard (relaxed atomics on cache lines of their own, so no two loops share a line),
// and a scrape sums the shards. Durations are read with steady_clock, once at the start and once at
// the end of what is measured. The listener and the exposition text: listener.cpp, collect.cpp.
// Thread-safe: any hook from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace platform::metrics {

namespace metrics_internal {
extern std::atomic<bool> enabled;
using Clock = std::chrono::steady_clock;
}  // namespace metrics_internal

// Whether metrics are kept: METRICS_ADDR was set and its listener opened.
inline bool On() { return metrics_internal::enabled.load(std::memory_order_relaxed); }

// Reads METRICS_ADDR; when it is set, opens its listener (served on the event loops once they run)
// and turns counting on. A malformed value, one naming `servicePort`, or a listener that cannot
// be opened stops start-up: one log line, the crash report, exit status 2. Call it once, before
// serving.
void Start(std::uint16_t servicePort);

// One connection of the server and its requests, one after another: the open connections, the
// requests in flight, every reply by method and status class with its duration, and the replies
// the server made by itself (every request that did not reach the front handler).
class Connection {
 public:
  Connection() {
    if (On()) opened();
  }
  ~Connection() {
    if (counted_) closed();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A request head arrived: the request is in flight from now.
  void Started() {
    if (counted_) started();
  }
  // The request goes to the front handler (else the server answers it by itself).
  void Dispatched() { dispatched_ = true; }
  // Its reply went out (or failed to): counted under `method` and `status`.
  void Answered(std::string_view method, int status) {
    if (inFlight_) answered(method, status);
  }

 private:
  void opened();
  void closed();
  void started();
  void answered(std::string_view method, int status);

  metrics_internal::Clock::time_point start_{};
  bool counted_ = false;
  bool inFlight_ = false;
  bool dispatched_ = false;
};

// One call to the identity service: its outcome (failed unless Set says otherwise) and its duration,
// counted when it goes out of scope.
class Lookup {
 public:
  enum Outcome { Found, NotFound, Failed };
  Lookup() {
    if (On()) start_ = metrics_internal::Clock::now();
  }
  ~Lookup() {
    if (start_ != metrics_internal::Clock::time_point{}) done();
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  void Set(Outcome outcome) { outcome_ = outcome; }

 private:
  void done();
  metrics_internal::Clock::time_point start_{};
  Outcome outcome_ = Failed;
};

// One database query: its outcome (no connection unless Ran says otherwise) and its duration.
class Query {
 public:
  enum Outcome { Ok, Error, NoConnection };
  Query() {
    if (On()) start_ = metrics_internal::Clock::now();
  }
  ~Query() {
    if (start_ != metrics_internal::Clock::time_point{}) done();
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  // The statement ran on a connection: whether it succeeded.
  void Ran(bool succeeded) { outcome_ = succeeded ? Ok : Error; }

 private:
  void done();
  metrics_internal::Clock::time_point start_{};
  Outcome outcome_ = NoConnection;
};

namespace metrics_internal {
enum class Event { ClientDialed, ClientReused, ClientWaited, DbOpened, DbClosed, DbIdled, DbTaken, OutputWaited };
void count(Event event);
}  // namespace metrics_internal

// The outbound client: a new connection is up; an idle one is used again; a call found none idle
// and waits for one.
inline void ClientDialed() {
  if (On()) metrics_internal::count(metrics_internal::Event::ClientDialed);
}
inline void ClientReused() {
  if (On()) metrics_internal::count(metrics_internal::Event::ClientReused);
}
inline void ClientWaited() {
  if (On()) metrics_internal::count(metrics_internal::Event::ClientWaited);
}
// The database pool: a connection opened or closed; one went idle or was taken from the idle ones.
inline void DbOpened() {
  if (On()) metrics_internal::count(metrics_internal::Event::DbOpened);
}
inline void DbClosed() {
  if (On()) metrics_internal::count(metrics_internal::Event::DbClosed);
}
inline void DbIdled() {
  if (On()) metrics_internal::count(metrics_internal::Event::DbIdled);
}
inline void DbTaken() {
  if (On()) metrics_internal::count(metrics_internal::Event::DbTaken);
}
// The output writer: a print found the backlog full and waits for room.
inline void OutputWaited() {
  if (On()) metrics_internal::count(metrics_internal::Event::OutputWaited);
}
// The server began its drain.
void Draining();

}  // namespace platform::metrics
