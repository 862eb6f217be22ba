// The client against peers that close connections under it, "Expect: 100-continue", and calls
// bounded by a time-out.
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "src/lib/curl/curl.h"
#include "tests/support/capture.h"
#include "tests/support/closing_peer.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/run.h"

namespace platform::http::client {
namespace {

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Map = std::map<std::string, std::string>;
using Outcome = std::pair<std::string, Error>;

using Outcomes = std::vector<std::pair<std::string, Outcome>>;

// POSTs to /call/first, /call/first+step, ... below /call/calls, one after another, `pause` apart.
Task<Outcomes> postInTurn(std::string base, int first, int step, int calls, milliseconds pause) {
  Outcomes outcomes;
  for (int i = first; i < calls; i += step) {
    if (i != first) co_await task::Sleep(pause);
    std::string path = "/call/" + std::to_string(i);
    curl::Request request{.Url = base + path, .Method = "POST"};
    outcomes.emplace_back(path, co_await curl::Curl(request));
  }
  co_return outcomes;
}

// `callers` tasks at once, making `calls` POSTs to distinct paths between them; each call's
// outcome, by path.
std::map<std::string, Outcome> postConcurrently(const std::string& base, int callers, int calls,
                                                milliseconds pause = milliseconds(0)) {
  RunLoop();
  std::vector<std::future<Outcomes>> running;
  for (int c = 0; c < callers; ++c)
    running.push_back(
        boost::asio::co_spawn(task::Loop(), postInTurn(base, c, callers, calls, pause), boost::asio::use_future));
  std::map<std::string, Outcome> all;
  for (auto& r : running)
    for (auto& [path, outcome] : r.get()) all[path] = std::move(outcome);
  return all;
}

Outcome call(const curl::Request& request) { return RunTask(curl::Curl(request)); }

TEST(Reuse, AnIdleConnectionThePeerClosedLongAgoIsNotUsed) {
  ClosingPeer peer(ClosingPeer::Ending::WhenIdleFor, milliseconds(20));
  std::string log = CaptureStderr([&] {
    for (const char* path : {"/one", "/two"}) {
      auto [body, err] = call({peer.Base() + path, "POST"});
      EXPECT_EQ(body, path) << err.Text();
      std::this_thread::sleep_for(milliseconds(300));  // the peer has closed it by now
    }
  });
  EXPECT_EQ(log, "");
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(peer.Paths(), (std::map<std::string, int>{{"/one", 1}, {"/two", 1}}));
}

// Each connection's close is already there when a call takes it over from the call before, so no
// request goes out on a dead connection: every call is sent once, on a connection of its own.
TEST(Reuse, AConnectionClosedBeforeTheRequestIsWrittenIsReplacedOnce) {
  ClosingPeer peer(ClosingPeer::Ending::RightAfterEachReply);
  constexpr int kCalls = 200;
  std::map<std::string, Outcome> outcomes;
  std::string log = CaptureStderr([&] { outcomes = postConcurrently(peer.Base(), 8, kCalls); });
  int failed = 0;
  for (const auto& [path, outcome] : outcomes) {
    failed += outcome.second ? 1 : 0;
    EXPECT_EQ(outcome.first, path) << outcome.second.Text();
  }
  EXPECT_EQ(failed, 0) << log;
  std::map<std::string, int> paths = peer.Paths();
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [path, times] : paths) EXPECT_EQ(times, 1) << path;
  EXPECT_GE(peer.Connections(), kCalls);  // a dial that finished after its call was served stays unused
}

// A request whose bytes have started to go out may have been acted on: it is never sent again, even
// when the reused connection then fails while it is being written.
TEST(Reuse, ARequestWrittenInPartIsNotSentAgain) {
  std::atomic<int> bigSeen{0};
  int port = 0;
  int listener = ListenOnLoopback(0, port);
  std::thread serving([&] {
    for (int connection = 0; connection < 2; ++connection) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, connection == 0 ? 10000 : 2000) != 1) return;  // the second comes only if resent
      int fd = accept(listener, nullptr, nullptr);
      std::string got;
      char chunk[65536];
      bool answered = false;
      while (true) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
        if (got.starts_with("POST /small ") && got.find("\r\n\r\n") != std::string::npos && !answered) {
          std::string reply = ReplyWith(200, "small");
          (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          answered = true;
          got.clear();
        } else if (got.starts_with("POST /big ") && got.size() > (1 << 16)) {
          ++bigSeen;
          if (connection == 1) {  // the old behaviour: a second copy, answered
            std::string reply = ReplyWith(200, "big", "Connection: close\r\n");
            (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            break;
          }
          linger reset{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);  // the close resets the writer
          break;
        }
      }
      close(fd);
    }
  });
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(call({base + "/small", "POST"}).first, "small");
  Outcome big;
  std::string log = CaptureStderr([&] {
    big = call({base + "/big", "POST", std::nullopt, Map{{"v", std::string(std::size_t{64} << 20, 'x')}}});
  });
  serving.join();
  close(listener);
  EXPECT_EQ(bigSeen.load(), 1) << "the request was sent again";
  EXPECT_TRUE(big.second) << big.first;
  EXPECT_EQ(LogLines(log).size(), 1u) << log;
}

// A peer that closes a connection 2 ms after its last reply, under 8 callers: a request can still
// meet the close in flight (its bytes go out as the peer's close does), and is then not sent again.
// What is counted here is how many calls that leaves failed; none may have been sent twice.
TEST(Reuse, APeerClosingIdleConnectionsSoonAfterEachReply) {
  ClosingPeer peer(ClosingPeer::Ending::WhenIdleFor, milliseconds(2));
  constexpr int kCalls = 200;
  std::map<std::string, Outcome> outcomes;
  CaptureStderr([&] { outcomes = postConcurrently(peer.Base(), 8, kCalls, milliseconds(2)); });
  int failed = 0;
  std::map<std::string, int> causes;
  for (const auto& [path, outcome] : outcomes) {
    if (!outcome.second) {
      EXPECT_EQ(outcome.first, path);
      continue;
    }
    ++failed;
    ++causes[outcome.second.Text().substr(outcome.second.Text().rfind(": ") + 2)];
  }
  for (const auto& [path, times] : peer.Paths()) EXPECT_EQ(times, 1) << path << " was sent again";
  std::cout << failed << " of " << kCalls << " calls failed on " << peer.Connections() << " connections;";
  for (const auto& [cause, n] : causes) std::cout << " " << n << " " << cause << ";";
  std::cout << "\n";
}

TEST(Reuse, RetriesOnlyIdempotentCallsOnAReusedConnectionThatDied) {
  // The first connection answers one request and then closes on the next one unanswered.
  std::mutex lock;
  std::map<int, int> perConnection;
  Peer peer([&](const Received& r) {
    std::lock_guard<std::mutex> hold(lock);
    if (r.connection == 0 && perConnection[0]++ == 1) return std::string();
    return ReplyWith(200, "ok");
  });
  std::string base = "http://" + peer.HostPort();
  EXPECT_EQ(call({base + "/1"}).first, "ok");
  auto [body, err] = call({base + "/2", "GET"});
  EXPECT_EQ(body, "ok") << err.Text();
  EXPECT_EQ(peer.Connections(), 2);

  perConnection.clear();
  Peer strict([&](const Received& r) {
    std::lock_guard<std::mutex> hold(lock);
    if (r.connection == 0 && perConnection[0]++ == 1) return std::string();
    return ReplyWith(200, "ok");
  });
  std::string strictBase = "http://" + strict.HostPort();
  EXPECT_EQ(call({strictBase + "/1"}).first, "ok");
  std::string log = CaptureStderr([&] {
    auto [postBody, postErr] = call({strictBase + "/2", "POST", std::nullopt, Map{{"a", "1"}}});
    EXPECT_EQ(postErr.Text(), "Post " + strictBase + "/2: EOF");
  });
  EXPECT_EQ(strict.Connections(), 1);
}

TEST(Continue, SendsTheBodyAfterWaitingForContinue) {
  Peer peer([](const Received& r) { return ReplyWith(200, "got " + r.body); });
  auto [body, err] = call({"http://" + peer.HostPort() + "/p", "POST", Map{{"Expect", "100-continue"}}, Map{{"a", "1"}}});
  EXPECT_EQ(body, "got a=1") << err.Text();
  EXPECT_NE(peer.Requests()[0].head.find("\r\nExpect: 100-continue\r\n"), std::string::npos);
}

// The peer answers the head with "100 Continue"; the body must wait for it, then follow at once.
TEST(Continue, SendsTheBodyWhenThePeerSaysContinue) {
  int port = 0;
  int listener = ListenOnLoopback(0, port);
  std::string head, body;
  bool bodyCameEarly = false;
  std::thread peer([&] {
    int fd = accept(listener, nullptr, nullptr);
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head.push_back(c);
    bodyCameEarly = recv(fd, &c, 1, MSG_DONTWAIT) == 1;
    std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
    send(fd, go.data(), go.size(), 0);
    body.resize(3);
    if (recv(fd, body.data(), body.size(), MSG_WAITALL) != 3) body.clear();
    std::string reply = ReplyWith(200, "got " + body, "Connection: close\r\n");
    send(fd, reply.data(), reply.size(), 0);
    close(fd);
  });
  auto [reply, err] = call({"http://127.0.0.1:" + std::to_string(port) + "/p", "POST", Map{{"Expect", "100-continue"}},
                            Map{{"a", "1"}}});
  peer.join();
  close(listener);
  EXPECT_EQ(reply, "got a=1") << err.Text();
  EXPECT_FALSE(bodyCameEarly);
  EXPECT_NE(head.find("\r\nContent-Length: 3\r\n"), std::string::npos) << head;
}

// Each step of a call is bounded by its time-out: past it the call fails with the step's cause, and
// its connection is closed rather than pooled.
TEST(Timeout, BoundsTheWholeCall) {
  constexpr auto kTimeout = milliseconds(300);
  const std::string headers = std::string(kTimeoutAwaitingHeaders);
  const std::string body = std::string(kTimeoutReadingBody);
  struct Case {
    std::string what;
    std::string prefix;  // what the peer sends before it stops
    std::string body;    // what the call hands back
    std::string cause;   // of the failure
    bool logged;         // Curl logs an exchange failure, not a body read failure
  } cases[] = {
      {"no reply at all", "", "", headers, true},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-Le", "", headers, true},
      {"informational replies only", "HTTP/1.1 102 Processing\r\n\r\n", "", headers, true},
      {"a redirect to a peer that never answers", "", "", headers, true},  // Location filled in below
      {"a head and half the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "abc", body, false},
      {"a chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "ab", body,
       false},
  };
  HangingPeer silent("");
  cases[3].prefix = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + silent.Base() + "/next\r\nContent-Length: 0\r\n\r\n";
  for (const Case& c : cases) {
    HangingPeer peer(c.prefix);
    std::string url = peer.Base() + "/p";
    auto start = steady_clock::now();
    Outcome outcome;
    std::string log = CaptureStderr([&] { outcome = call({url, "POST", std::nullopt, std::nullopt, kTimeout}); });
    auto took = steady_clock::now() - start;
    std::string where = c.what.starts_with("a redirect") ? silent.Base() + "/next" : url;
    EXPECT_EQ(outcome.first, c.body) << c.what;
    EXPECT_EQ(outcome.second.Text(), c.logged ? "Post " + where + ": " + c.cause : c.cause) << c.what;
    EXPECT_EQ(LogLines(log), c.logged ? std::vector<std::string>{outcome.second.Text()} : std::vector<std::string>{})
        << c.what;
    EXPECT_GE(took, kTimeout) << c.what;
    EXPECT_LT(took, kTimeout + std::chrono::seconds(3)) << c.what;
    // The connection the call was waiting on is closed; a redirect's, read to its end, is pooled.
    HangingPeer& waitedOn = c.what.starts_with("a redirect") ? silent : peer;
    EXPECT_TRUE(waitedOn.ClosedByClient(1)) << c.what << ": the connection was kept";
    EXPECT_EQ(client_internal::idleConnections(waitedOn.Base().substr(7)), 0u) << c.what;
  }
}

// A dial that never completes (the listener's queue is full) is bounded too.
TEST(Timeout, BoundsADialThatHangs) {
  int port = 0;
  int listener = ListenOnLoopback(0, port);
  ASSERT_EQ(listen(listener, 0), 0);
  int filler = ConnectToLoopback(port);  // takes the one place in the queue
  ASSERT_GE(filler, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p";
  auto start = steady_clock::now();
  Outcome outcome;
  CaptureStderr([&] { outcome = call({url, "POST", std::nullopt, std::nullopt, milliseconds(300)}); });
  auto took = steady_clock::now() - start;
  EXPECT_EQ(outcome.second.Text(), "Post " + url + ": " + std::string(kTimeoutAwaitingHeaders));
  EXPECT_LT(took, std::chrono::seconds(3));
  close(filler);
  close(listener);
}

// A call that finishes in time is served as without a time-out, and its connection is reused.
TEST(Timeout, ACallInTimeKeepsItsConnection) {
  ClosingPeer peer(ClosingPeer::Ending::WhenIdleFor, milliseconds(1000));
  for (const char* path : {"/one", "/two", "/three"}) {
    auto [body, err] = call({peer.Base() + path, "POST", std::nullopt, std::nullopt, std::chrono::seconds(5)});
    EXPECT_EQ(body, path) << err.Text();
  }
  EXPECT_EQ(peer.Connections(), 1);
}

}  // namespace
}  // namespace platform::http::client
