// Test support: HTTP peers on loopback that let a client down, for the client's reuse and time-out
// rules.
//
//   ClosingPeer peer(ClosingPeer::Ending::WhenIdleFor, milliseconds(2));  // answers, then closes idle
//   HangingPeer hung("");                                                 // reads, never answers
//
// ClosingPeer answers each request with 200 and its path (or, with a body given, that body), and
// counts every path, so a request sent twice shows; each connection is served on a thread of its
// own. HangingPeer reads each request, sends a fixed prefix once (possibly nothing) and then never
// another byte; it serves every connection from one thread, so it holds any number of them, and
// closes each one once the client has.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ClosingPeer {
 public:
  enum class Ending {
    RightAfterEachReply,  // the reply's last bytes and the close leave in one segment, unannounced
    WhenIdleFor,          // closes once no request came within `idle` of the last reply
  };

  explicit ClosingPeer(Ending ending, std::chrono::milliseconds idle = std::chrono::milliseconds(0),
                       std::string body = "", int port = 0);
  ~ClosingPeer();
  ClosingPeer(const ClosingPeer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::map<std::string, int> Paths();  // each request's path (and, by Auth, "Auth:<token>") and times
  int Connections();

 private:
  void serve(int fd);
  Ending ending_;
  std::chrono::milliseconds idle_;
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> threads_;
  std::map<std::string, int> paths_;
  int connections_ = 0;
};

class HangingPeer {
 public:
  explicit HangingPeer(std::string prefix, int port = 0);
  ~HangingPeer();
  HangingPeer(const HangingPeer&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // True once the client has closed `n` connections, false when a generous time passes first.
  bool ClosedByClient(int n);
  int Accepted() const { return accepted_; }
  int Open() const { return accepted_ - closed_; }

 private:
  void serve();
  std::string prefix_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
};

}  // namespace testing_support
