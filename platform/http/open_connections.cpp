#include "platform/http/open_connections.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>
#include <vector>

namespace platform::http {

void OpenConnections::Join(Member& member, boost::asio::ip::tcp::socket& socket) {
  const void* loop = &boost::asio::query(socket.get_executor(), boost::asio::execution::context);
  std::lock_guard<std::mutex> hold(lock_);
  member.socket_ = &socket;
  member.loop_ = loop;
  member.state_ = Member::State::Busy;
  member.prev_ = nullptr;
  member.next_ = first_;
  if (first_ != nullptr) first_->prev_ = &member;
  first_ = &member;
  member.joined_ = true;
  ++count_;
}

void OpenConnections::Leave(Member& member) {
  std::lock_guard<std::mutex> hold(lock_);
  leave(member);
}

void OpenConnections::Depart(Member& member) {
  std::lock_guard<std::mutex> hold(lock_);
  leave(member);
  ++departed_;
}

void OpenConnections::Arrived() {
  std::lock_guard<std::mutex> hold(lock_);
  --departed_;
}

void OpenConnections::leave(Member& member) {
  if (!member.joined_) return;
  if (member.prev_ != nullptr) member.prev_->next_ = member.next_;
  else first_ = member.next_;
  if (member.next_ != nullptr) member.next_->prev_ = member.prev_;
  member.joined_ = false;
  if (member.state_ == Member::State::Lingering) --lingering_;
  else --count_;
}

void OpenConnections::Linger(Member& member) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!member.joined_ || member.state_ == Member::State::Lingering) return;
  member.state_ = Member::State::Lingering;
  --count_;
  ++lingering_;
}

// The drain stores its flag before it posts the wake to the member's loop. A member that read the
// flag unset before it waits is woken by that job, which runs on the same thread once it waits;
// one that runs after the job has read the flag set.
bool OpenConnections::Idle(Member& member) {
  member.state_ = Member::State::Idle;
  return !draining_.load();
}

std::size_t OpenConnections::Drain() {
  draining_.store(true);
  std::vector<std::pair<const void*, boost::asio::any_io_executor>> loops;
  std::size_t open;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (Member* m = first_; m != nullptr; m = m->next_) {
      bool known = std::any_of(loops.begin(), loops.end(), [&](const auto& l) { return l.first == m->loop_; });
      if (!known) loops.emplace_back(m->loop_, m->socket_->get_executor());
    }
    open = count_;
    wakes_.store(loops.size());
  }
  for (auto& [loop, executor] : loops) boost::asio::post(executor, [this, loop = loop] { wakeIdle(loop); });
  return open;
}

// On `loop`'s own thread: the idle members there are waiting, and nothing else touches their
// sockets meanwhile.
void OpenConnections::wakeIdle(const void* loop) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (Member* m = first_; m != nullptr; m = m->next_) {
      if (m->loop_ != loop || m->state_ != Member::State::Idle) continue;
      boost::system::error_code ignored;
      m->socket_->cancel(ignored);
    }
  }
  wakes_.fetch_sub(1);  // the last touch: once none is left, the drain may end and this object go
}

std::size_t OpenConnections::Count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return count_;
}

bool OpenConnections::Ended() const {
  std::lock_guard<std::mutex> hold(lock_);
  return count_ == 0 && lingering_ == 0 && departed_ == 0 && wakes_.load() == 0;
}

}  // namespace platform::http
