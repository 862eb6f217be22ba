// Placement: the loop that serves a connection, chosen when it is accepted and changed between
// two of its requests when the loops' shares have drifted apart.
//
//   Placement placement(task::Loops().size());
//   Placement::Place at = placement.Take(IncomingCore(fd));  // on the accept loop only
//   std::optional<std::size_t> to = placement.MoveFrom(at);  // between requests, on at.loop
//   placement.Left(at);                                      // when it closes; from any thread
//
// Connections that come in on the same core (one source) are served by one loop where that keeps
// the loops level. On loopback that core is the client's own thread (a proxy's worker, a load
// generator's thread), and the reply's delivery into the client's socket runs in the service's
// send: when one loop answers all of a client thread's connections, that thread's socket and
// epoll state stay in one core's cache instead of moving between all of them (measured at 64
// connections on 4 cores: a fifth less soft-interrupt time a request). Behind a network card the
// core is the receive queue's.
//
// A source seen for the first time gets the loop with the fewest sources as its home (then the
// fewest connections). A connection goes to its source's home unless that holds half as many
// again as its share of the open connections plus two, and otherwise to the loop with the fewest.
// Sources come in bursts of uneven size, so the loops drift apart: a loop holding more than its
// share (rounded up) lets go of a connection between two of its requests, one of its smallest
// source here first, to the loop under its share that has the most of that source. Where the
// system does not tell a connection's core, it goes to the loop with the fewest and takes part in
// the levelling alike. Counts change per connection and per move, never per request; the check
// between requests is two loads while the loops are level.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::http::server {

// The core that processed the connection's latest incoming packet; -1 where unknown.
int IncomingCore(int fd);

class Placement {
 public:
  struct Place {
    std::size_t loop;
    std::size_t source;  // the connection's core, numbered in the order first seen
  };

  explicit Placement(std::size_t loops);

  // The place of a new connection whose packets come in on `core` (-1: unknown), counted there.
  // Not thread-safe: the accept loop alone calls it.
  Place Take(int core);
  // A connection has closed. Thread-safe.
  void Left(Place place);
  // For a connection between two requests, on its loop: the loop it is to move to, counted there
  // already; nothing while the loops are level. Thread-safe.
  std::optional<std::size_t> MoveFrom(Place place);

  std::size_t Open(std::size_t loop) const { return loops_[loop].open.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kSources = 256;  // distinct cores told apart; the last slot: unknown
  static constexpr std::size_t kUnknown = kSources - 1;
  static constexpr int kMostCores = 1 << 16;

  struct Loop {
    std::atomic<std::size_t> open{0};  // connections here, not yet closed
    std::size_t sources = 0;           // sources whose home this is
  };
  std::size_t sourceOf(int core);
  void count(std::size_t loop, std::size_t source, int by);
  std::atomic<std::uint32_t>& cell(std::size_t loop, std::size_t source) const;  // in here_
  std::uint32_t here(std::size_t loop, std::size_t source) const;
  std::size_t fewest();               // the loop with the fewest open connections, ties in turn
  std::size_t fewestSources() const;  // the loop with the fewest sources, ties by fewest connections

  std::unique_ptr<Loop[]> loops_;
  std::size_t count_;
  std::atomic<std::size_t> total_{0};
  std::unique_ptr<std::atomic<std::uint32_t>[]> here_;  // by loop and source: connections
  std::size_t nextTie_ = 0;
  std::size_t sources_ = 0;
  std::size_t homes_[kSources] = {};
  std::vector<std::size_t> sourceOfCore_;  // by core: its source, kUnknown until seen
};

}  // namespace platform::http::server
