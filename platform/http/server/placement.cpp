/*
 * Keeps three sets of counters in step and picks loops from them: open connections per loop, the
 * total, and connections per loop and source. Take and Left change all three through count, while
 * MoveFrom shifts one connection between loops and leaves the total alone. The counters are atomic
 * because several threads change them; relaxed order is enough, as they steer a choice and guard
 * no other data here. Homes, source numbers and the tie cursor are plain members, used only under
 * Take, which must therefore stay on one thread.
 */
#include "platform/http/server/placement.h"

#include <sys/socket.h>

namespace platform::http::server {

int IncomingCore(int fd) {
#if defined(SO_INCOMING_CPU)
  int core = -1;
  socklen_t size = sizeof core;
  if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &core, &size) == 0) return core;
#else
  (void)fd;
#endif
  return -1;
}

Placement::Placement(std::size_t loops)
    : loops_(new Loop[loops]), count_(loops), here_(new std::atomic<std::uint32_t>[loops * kSources]) {
  for (std::size_t i = 0; i < loops * kSources; ++i) here_[i].store(0, std::memory_order_relaxed);
}

std::size_t Placement::sourceOf(int core) {
  if (core < 0 || core >= kMostCores) return kUnknown;
  const auto at = static_cast<std::size_t>(core);
  if (at >= sourceOfCore_.size()) sourceOfCore_.resize(at + 1, kUnknown);
  // Sources 0 to 254 can be handed out; once they are gone, a new core stays kUnknown and is
  // placed like a connection without a core.
  if (sourceOfCore_[at] == kUnknown && sources_ < kSources - 1) {
    const std::size_t source = sources_++;
    sourceOfCore_[at] = source;
    homes_[source] = fewestSources();
    ++loops_[homes_[source]].sources;
  }
  return sourceOfCore_[at];
}

Placement::Place Placement::Take(int core) {
  const std::size_t source = sourceOf(core);
  // With 20 open on 4 loops the share is 20 / 4 + 1 = 6 and the limit 6 + 3 + 2 = 11: a home
  // holding 10 still takes the connection, one holding 11 does not.
  const std::size_t share = total_.load(std::memory_order_relaxed) / count_ + 1;
  const std::size_t limit = share + share / 2 + 2;
  std::size_t loop = count_;
  if (source != kUnknown && Open(homes_[source]) < limit) loop = homes_[source];
  if (loop == count_) loop = fewest();
  count(loop, source, +1);
  return Place{loop, source};
}

void Placement::Left(Place place) { count(place.loop, place.source, -1); }

std::optional<std::size_t> Placement::MoveFrom(Place place) {
  const std::size_t most = (total_.load(std::memory_order_relaxed) + count_ - 1) / count_;  // the share, rounded up
  if (Open(place.loop) <= most) return std::nullopt;
  // Of this loop's sources, the one with the fewest connections here moves first: the others
  // stay together.
  const std::uint32_t mine = here(place.loop, place.source);
  for (std::size_t s = 0; s < kSources; ++s) {
    std::uint32_t n = here(place.loop, s);
    if (n != 0 && n < mine) return std::nullopt;
  }
  // To the loop under its share that has the most of this source's connections already.
  std::size_t to = count_;
  for (std::size_t i = 0; i < count_; ++i) {
    if (i == place.loop || Open(i) >= most) continue;
    if (to == count_ || here(i, place.source) > here(to, place.source) ||
        (here(i, place.source) == here(to, place.source) && Open(i) < Open(to)))
      to = i;
  }
  if (to == count_) return std::nullopt;
  // Taken as a claim: loops that move at the same moment must not fill one loop past its share.
  if (loops_[to].open.fetch_add(1, std::memory_order_relaxed) + 1 > most) {
    // The claim came too late, so it is undone before any other counter has changed.
    loops_[to].open.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  cell(to, place.source).fetch_add(1, std::memory_order_relaxed);
  cell(place.loop, place.source).fetch_sub(1, std::memory_order_relaxed);
  loops_[place.loop].open.fetch_sub(1, std::memory_order_relaxed);
  return to;
}

void Placement::count(std::size_t loop, std::size_t source, int by) {
  // A by of -1 becomes the largest unsigned value, and adding that wraps round to one less.
  loops_[loop].open.fetch_add(static_cast<std::size_t>(by), std::memory_order_relaxed);
  total_.fetch_add(static_cast<std::size_t>(by), std::memory_order_relaxed);
  cell(loop, source).fetch_add(static_cast<std::uint32_t>(by), std::memory_order_relaxed);
}

std::atomic<std::uint32_t>& Placement::cell(std::size_t loop, std::size_t source) const {
  return here_[loop * kSources + source];
}

std::uint32_t Placement::here(std::size_t loop, std::size_t source) const {
  return cell(loop, source).load(std::memory_order_relaxed);
}

std::size_t Placement::fewest() {
  std::size_t best = nextTie_ % count_;
  for (std::size_t k = 1; k < count_; ++k) {
    std::size_t i = (nextTie_ + k) % count_;
    if (Open(i) < Open(best)) best = i;
  }
  // The next scan starts past the loop just picked, so equal loops take turns; the modulo above
  // brings a start of count_ back to 0.
  nextTie_ = best + 1;
  return best;
}

std::size_t Placement::fewestSources() const {
  std::size_t best = 0;
  for (std::size_t i = 1; i < count_; ++i)
    if (loops_[i].sources < loops_[best].sources || (loops_[i].sources == loops_[best].sources && Open(i) < Open(best)))
      best = i;
  return best;
}

}  // namespace platform::http::server
