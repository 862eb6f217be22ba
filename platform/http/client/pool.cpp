#include "platform/http/client/pool.h"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "platform/metrics/metrics.h"

namespace platform::http::client {

namespace asio = boost::asio;

Waiter::Waiter(std::string key) : key_(std::move(key)), home_(&task::Loop()), ready_(*home_, 1) {}

Task<Result<std::unique_ptr<Conn>>> Waiter::Next() {
  auto [cancelled] = co_await ready_.async_receive(kAsTuple);  // sent once, after `handed_` is set
  if (cancelled) co_return Error(Describe(cancelled));         // the call gave up: nothing handed over
  co_return std::move(*handed_);
}

std::unique_ptr<Conn> ConnPool::Take(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = peers_.find(key);
  if (found == peers_.end()) return nullptr;
  auto& list = found->second.idle;
  asio::io_context* here = &task::Loop();
  std::unique_ptr<Conn> taken;
  while (!list.empty() && !taken) {
    // The newest of this loop's, else the newest.
    auto own = std::find_if(list.rbegin(), list.rend(), [here](const auto& c) { return c->home == here; });
    auto at = own == list.rend() ? std::prev(list.end()) : std::prev(own.base());
    std::unique_ptr<Conn> c = std::move(*at);
    list.erase(at);
    --idleTotal_;
    if (Clock::now() - c->idleSince < kIdleTimeout && c->StillIdle()) taken = std::move(c);
  }
  if (taken) {
    metrics::ClientReused();
    taken->reused = true;
    taken->out = true;
    ++found->second.out;
  } else {
    dropIfUnused(found);
  }
  return taken;
}

void ConnPool::Put(std::unique_ptr<Conn> c) {
  std::lock_guard<std::mutex> hold(lock_);
  keep(std::move(c));
}

Waiting ConnPool::Wait(std::string key) {
  auto waiter = std::make_shared<Waiter>(std::move(key));
  std::lock_guard<std::mutex> hold(lock_);
  metrics::ClientWaited();
  Peer& p = peers_[waiter->key_];
  p.waiters.push_back(waiter);
  // Each connection out or being dialed serves one waiter: more waiting than that, one must dial.
  bool dialNow = p.out + p.dialing < p.waiters.size();
  if (dialNow) {
    ++p.dialing;
    waiter->dialedFor_ = true;
  }
  bool watch = !dialNow && !p.watched;
  if (watch) p.watched = true;
  return {std::move(waiter), dialNow, watch};
}

std::optional<Clock::time_point> ConnPool::NextGrace(const std::string& key, std::shared_ptr<Waiter>& due) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = peers_.find(key);
  Peer& p = found->second;
  auto next = std::find_if(p.waiters.begin(), p.waiters.end(), [](const auto& w) { return !w->dialedFor_; });
  if (next == p.waiters.end()) {
    p.watched = false;
    dropIfUnused(found);
    return std::nullopt;
  }
  // Calls are served in turn while connections keep coming back: one waits for a dial only when
  // none came back to any call for the whole grace since it began to wait. Dials that came do not
  // count: a call older than theirs may still be waiting for one of the connections out.
  const Clock::time_point end = std::max((*next)->since_, p.lastReturned) + kDialGrace;
  const Clock::time_point now = Clock::now();
  if (now < end) return end;
  (*next)->dialedFor_ = true;
  ++p.dialing;
  due = *next;
  return now;
}

void ConnPool::Offer(const std::shared_ptr<Waiter>& waiter, Result<std::unique_ptr<Conn>> dialed) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = peers_.find(waiter->key_);
  --found->second.dialing;
  if (waiter->waiting_) {
    leave(found, *waiter);
    hand(found->second, *waiter, std::move(dialed));
  } else if (dialed.Ok()) {
    keep(std::move(*dialed));
  } else {
    dropIfUnused(found);
  }
}

void ConnPool::Forget(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!waiter->waiting_) return;
  auto found = peers_.find(waiter->key_);
  leave(found, *waiter);
  dropIfUnused(found);
}

void ConnPool::Lost(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = peers_.find(key);
  --found->second.out;
  dropIfUnused(found);
}

void ConnPool::leave(Peers::iterator it, Waiter& w) {
  w.waiting_ = false;
  std::erase_if(it->second.waiters, [&w](const auto& p) { return p.get() == &w; });
}

void ConnPool::hand(Peer& p, Waiter& w, Result<std::unique_ptr<Conn>> r) {
  if (r.Ok()) {
    (*r)->out = true;
    ++p.out;
  }
  w.handed_.emplace(std::move(r));
  w.ready_.try_send(boost::system::error_code());  // the receiver resumes through its executor's queue
}

void ConnPool::keep(std::unique_ptr<Conn> c) {
  auto found = peers_.try_emplace(c->key).first;
  Peer& p = found->second;
  const bool returned = c->out;  // not a dial that came after its call was served
  if (returned) {
    c->out = false;
    --p.out;
  }
  if (!p.waiters.empty()) {
    // The oldest waiter of the connection's loop, else the oldest; the oldest in any case once it
    // has waited half its grace, so that a call is passed over for a short while at most.
    const Clock::time_point now = Clock::now();
    if (returned) p.lastReturned = now;
    auto at = p.waiters.begin();
    if (now - (*at)->since_ < kDialGrace / 2) {
      auto own = std::find_if(at, p.waiters.end(), [&c](const auto& w) { return w->home_ == c->home; });
      if (own != p.waiters.end()) at = own;
    }
    std::shared_ptr<Waiter> first = std::move(*at);
    p.waiters.erase(at);
    first->waiting_ = false;
    metrics::ClientReused();
    c->reused = true;
    hand(p, *first, std::move(c));
    return;
  }
  if (p.idle.size() >= kMaxIdlePerHost) {
    dropIfUnused(found);
    return;  // closed as it goes out of scope
  }
  c->idleSince = Clock::now();
  if (idleTotal_ >= kMaxIdle) evictOldest();
  p.idle.push_back(std::move(c));
  ++idleTotal_;
  startSweeper();
}

void ConnPool::dropIfUnused(Peers::iterator it) {
  if (it->second.Unused()) peers_.erase(it);
}

std::size_t ConnPool::Count(const std::string* suffix) {
  std::lock_guard<std::mutex> hold(lock_);
  if (suffix == nullptr) return idleTotal_;
  std::size_t n = 0;
  for (const auto& [k, p] : peers_)
    if (std::string_view(k).ends_with(*suffix)) n += p.idle.size();
  return n;
}

ConnPool::Counts ConnPool::Totals() {
  std::lock_guard<std::mutex> hold(lock_);
  Counts counts{idleTotal_, 0};
  for (const auto& [k, p] : peers_) counts.out += p.out;
  return counts;
}

void ConnPool::evictOldest() {
  auto oldest = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it)
    if (!it->second.idle.empty() &&
        (oldest == peers_.end() || it->second.idle.front()->idleSince < oldest->second.idle.front()->idleSince))
      oldest = it;
  if (oldest == peers_.end()) return;
  oldest->second.idle.pop_front();
  --idleTotal_;
  dropIfUnused(oldest);
}

// Closes connections idle for longer than the limit, every few seconds while any are idle.
void ConnPool::startSweeper() {
  if (sweeping_) return;
  sweeping_ = true;
  asio::co_spawn(task::Loop(), sweep(), asio::detached);
}

Task<void> ConnPool::sweep() {
  asio::steady_timer timer(task::Loop());
  for (;;) {
    timer.expires_after(std::chrono::seconds(5));
    co_await timer.async_wait(kAsTuple);
    std::vector<std::unique_ptr<Conn>> expired;  // closed after the lock is released
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      auto& list = it->second.idle;
      while (!list.empty() && Clock::now() - list.front()->idleSince >= kIdleTimeout) {
        expired.push_back(std::move(list.front()));
        list.pop_front();
        --idleTotal_;
      }
      it = it->second.Unused() ? peers_.erase(it) : std::next(it);
    }
    if (idleTotal_ == 0) {
      sweeping_ = false;
      co_return;
    }
  }
}

ConnPool& Pool() {
  static ConnPool* instance = new ConnPool();  // lives until the process ends
  return *instance;
}

}  // namespace platform::http::client
