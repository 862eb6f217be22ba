// The client's pool of keep-alive connections: reuse, the idle bound, and handing a connection that
// comes back to a call waiting for one.
#include "platform/http/client/pool.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "src/lib/curl/curl.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/run.h"

namespace platform::http::client {
namespace {

using namespace testing_support;
using curl::Request;

std::pair<std::string, Error> call(const Request& request) { return RunTask(curl::Curl(request)); }

// A call started on the loop; `request` must outlive it.
std::future<std::pair<std::string, Error>> start(const Request& request) {
  RunLoop();
  return boost::asio::co_spawn(task::Loop(), curl::Curl(request), boost::asio::use_future);
}

TEST(Pool, ReusesConnectionsAndKeepsTwoIdlePerHost) {
  Peer peer([](const Received& r) {
    std::string path = r.head.substr(4, r.head.find(' ', 4) - 4);
    return ReplyWith(200, path);
  });
  std::string base = "http://" + peer.HostPort();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call({base + "/seq" + std::to_string(i)}).first, "/seq" + std::to_string(i));
  EXPECT_EQ(peer.Connections(), 1);

  constexpr int kBurst = 64;
  std::vector<std::future<std::pair<std::string, Error>>> calls;
  std::vector<Request> requests;
  for (int i = 0; i < kBurst; ++i) requests.push_back({base + "/burst" + std::to_string(i)});
  for (int i = 0; i < kBurst; ++i) calls.push_back(start(requests[static_cast<size_t>(i)]));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].get().first, "/burst" + std::to_string(i));
  EXPECT_EQ(client_internal::idleConnections(peer.HostPort()), 2u);
  std::cout << "a burst of " << kBurst << " concurrent calls opened " << peer.Connections() - 1
            << " connections; idle afterwards: " << client_internal::idleConnections(peer.HostPort()) << "\n";
}

// The head of the next request on `fd`, or "" when none comes within a generous time.
std::string readHead(int fd) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "";
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    head.append(chunk, static_cast<size_t>(n));
  }
  return head;
}

// A listener the test serves by hand, with the connections it accepted; all closed at the end.
struct ByHand {
  explicit ByHand(int backlog) {
    listener = ListenOnLoopback(0, port);
    EXPECT_GE(listener, 0);
    EXPECT_EQ(listen(listener, backlog), 0);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  ~ByHand() {
    for (int fd : accepted) close(fd);
    close(listener);
  }
  // The next connection, or -1 when none comes within a generous time.
  int Accept() {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    return accepted.emplace_back(accept(listener, nullptr, nullptr));
  }
  // The next connection once a request starting with `line` came on it, or -1.
  int AcceptRequest(const std::string& line) {
    int fd = Accept();
    if (fd < 0) return -1;
    std::string head = readHead(fd);
    EXPECT_EQ(head.substr(0, line.size()), line);
    return head.starts_with(line) ? fd : -1;
  }
  static void Answer(int fd, const std::string& body) {
    std::string reply = ReplyWith(200, body);
    ASSERT_EQ(write(fd, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  }

  int port = 0;
  int listener = -1;
  std::string base;
  std::vector<int> accepted;
};

// Whether a connection to 127.0.0.1:`port` is being set up (its SYN sent, no answer yet) within a
// generous time: what the kernel lists, as a listener whose queue is full shows nothing of it.
bool dialPending(int port) {
#if defined(__linux__)
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
  for (int i = 0; i < 1000; ++i) {
    if (std::FILE* table = std::fopen("/proc/net/tcp", "r")) {
      char line[512];
      bool found = false;
      while (!found && std::fgets(line, sizeof line, table) != nullptr) {
        char to[64], state[8];
        found = std::sscanf(line, " %*s %*s %63s %7s", to, state) == 2 && std::string(to) == remote &&
                std::string(state) == "02";  // SYN_SENT
      }
      std::fclose(table);
      if (found) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
#else
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // no socket table to read here
  return true;
#endif
}

TEST(Pool, HandsAConnectionThatComesBackToACallStillDialing) {
  // A listener that takes one connection and then keeps its queue full, so that any further dial
  // hangs: the second call can only be served by the first call's connection.
  ByHand peer(0);
  Request one{peer.base + "/1"}, two{peer.base + "/2"};
  auto first = start(one);
  int served = peer.AcceptRequest("GET /1 ");
  ASSERT_GE(served, 0);
  int filler = ConnectToLoopback(peer.port);
  ASSERT_GE(filler, 0);

  auto second = start(two);
  ASSERT_TRUE(dialPending(peer.port)) << "the second call never dialed";
  ByHand::Answer(served, "one");
  EXPECT_EQ(first.get().first, "one");
  EXPECT_EQ(readHead(served).substr(0, 7), "GET /2 ");
  ByHand::Answer(served, "two");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get().first, "two");
  close(filler);  // the second call's own dial fails once the listener closes, unobserved
}

TEST(Pool, ACallIsNotHeldBehindAHungCallToTheSamePeer) {
  // The first call's connection is out and never comes back: the second call waits for it only
  // briefly, then dials a connection of its own.
  ByHand peer(8);
  Request one{peer.base + "/1"}, two{peer.base + "/2"};
  auto first = start(one);
  int hung = peer.AcceptRequest("GET /1 ");
  ASSERT_GE(hung, 0);

  auto second = start(two);
  int fresh = peer.AcceptRequest("GET /2 ");
  ASSERT_GE(fresh, 0) << "the second call never dialed";
  ByHand::Answer(fresh, "two");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get().first, "two");
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  ByHand::Answer(hung, "one");
  EXPECT_EQ(first.get().first, "one");
  EXPECT_EQ(client_internal::idleConnections("127.0.0.1:" + std::to_string(peer.port)), 2u);
}

TEST(Pool, EveryCallOfABurstBehindHungCallsGetsAConnectionOfItsOwn) {
  // Two connections out that never come back, then four calls at once: two of them are owed to
  // the hung connections and dial only when their grace is over, the other two dial at once. None
  // may be left waiting for a connection that does not come back.
  ByHand peer(16);
  std::vector<Request> requests;
  for (int i = 0; i < 6; ++i) requests.push_back({peer.base + "/" + std::to_string(i)});
  auto first = start(requests[0]);
  int hung1 = peer.AcceptRequest("GET /0 ");
  auto second = start(requests[1]);
  int hung2 = peer.AcceptRequest("GET /1 ");
  ASSERT_GE(hung1, 0);
  ASSERT_GE(hung2, 0);

  std::vector<std::future<std::pair<std::string, Error>>> burst;
  for (std::size_t i = 2; i < requests.size(); ++i) burst.push_back(start(requests[i]));
  // Each is answered only once all have come: a connection that came back would serve another.
  std::vector<std::pair<int, std::string>> served;
  for (std::size_t i = 2; i < requests.size(); ++i) {
    int fd = peer.Accept();
    ASSERT_GE(fd, 0) << "only " << i - 2 << " of the burst's calls dialed";
    served.emplace_back(fd, readHead(fd));
  }
  for (const auto& [fd, head] : served) {
    ASSERT_TRUE(head.starts_with("GET /")) << head;
    ByHand::Answer(fd, head.substr(4, head.find(' ', 4) - 4));
  }
  for (std::size_t i = 0; i < burst.size(); ++i) {
    ASSERT_EQ(burst[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(burst[i].get().first, "/" + std::to_string(i + 2));
  }
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ByHand::Answer(hung1, "zero");
  ByHand::Answer(hung2, "one");
  EXPECT_EQ(first.get().first, "zero");
  EXPECT_EQ(second.get().first, "one");
}

}  // namespace
}  // namespace platform::http::client
