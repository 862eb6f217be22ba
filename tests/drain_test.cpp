// The graceful stop from outside: SIGTERM to the real binaries while requests are in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/flood.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

namespace {

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// A connection that has been accepted and has had one request answered, so the server holds it.
std::unique_ptr<Connection> idleConnection() {
  auto connection = std::make_unique<Connection>();
  connection->Send("GET /vars HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ParseReply(connection->ReadReply()).statusLine, "HTTP/1.1 200 OK");
  return connection;
}

TEST(Drain, RequestsInFlightFinishWithCloseAndNothingNewIsTaken) {
  auto server = StartTestServer("main");
  auto idle = idleConnection();
  Connection unused;  // accepted, never sent a byte
  ASSERT_TRUE(unused.Ok());

  struct InFlight {
    std::string request;
    std::string method, path;
    std::string connectionHeader;  // what the reply's "Connection" line says ("" for none)
  } cases[] = {
      {"GET /slow/2500 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/slow/2500", "close"},
      {"POST /slow/2600 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "POST", "/slow/2600", "close"},
      {"GET /slow/2700 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/slow/2700", ""},
      // The second, pipelined request is never served: the connection closes after the first reply.
      {"GET /slow/2800 HTTP/1.1\r\nHost: x\r\n\r\nGET /vars/again HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/slow/2800",
       "close"},
  };
  std::vector<std::unique_ptr<Connection>> busy;
  for (const InFlight& c : cases) {
    busy.push_back(std::make_unique<Connection>());
    busy.back()->Send(c.request);
  }
  std::this_thread::sleep_for(milliseconds(300));  // the requests are in their handlers now
  kill(server->Pid(), SIGTERM);
  ASSERT_TRUE(server->Logged("http: draining")) << server->Stderr();

  EXPECT_FALSE(PortOpen(8081)) << "the listener still takes connections";
  // The idle ones close at once, well before the slow requests are answered.
  EXPECT_TRUE(idle->Closed(milliseconds(2000)));
  EXPECT_TRUE(unused.Closed(milliseconds(2000)));

  for (std::size_t i = 0; i < busy.size(); ++i) {
    const InFlight& c = cases[i];
    Reply reply = ParseReply(busy[i]->ReadReply());
    EXPECT_EQ(reply.statusLine, c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0 200 OK" : "HTTP/1.1 200 OK")
        << c.path;
    EXPECT_EQ(reply.body, R"({"method":")" + c.method + R"(","path":")" + c.path + R"(","seen":")" + c.method + R"("})");
    EXPECT_EQ(reply.headers.count("Connection") ? reply.headers["Connection"] : "", c.connectionHeader) << reply.raw;
    EXPECT_TRUE(busy[i]->Closed()) << c.path;
    EXPECT_EQ(busy[i]->ReadAll(milliseconds(100)), "") << c.path;
  }

  auto status = server->Wait();
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  std::string err = server->Stderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + "http: draining 6 connections\n" + kStamp + "http: drained\n")))
      << err;
}

TEST(Drain, WithNothingOpenEndsAtOnce) {
  auto server = StartTestServer("main");
  kill(server->Pid(), SIGTERM);  // the probe that found the port may not have been seen closing yet
  auto status = server->Wait(seconds(5));
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(std::regex_match(server->Stderr(),
                               std::regex(kStamp + "http: draining [01] connections?\n" + kStamp + "http: drained\n")))
      << server->Stderr();
}

// A second SIGTERM during the drain, or SIGINT at any time, ends the process at once by the signal.
TEST(Drain, ASecondSigtermOrSigintEndsAtOnce) {
  struct Case {
    std::vector<int> signals;
    int status;
    bool drains;  // the drain's first line is logged
  } cases[] = {
      {{SIGTERM, SIGTERM}, 128 + SIGTERM, true},
      {{SIGINT}, 128 + SIGINT, false},
  };
  for (const Case& c : cases) {
    auto server = StartTestServer("main");
    Connection busy;
    busy.Send("GET /slow/20000 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(milliseconds(200));
    for (int signal : c.signals) {
      kill(server->Pid(), signal);
      if (signal == SIGTERM) {
        EXPECT_TRUE(server->Logged("http: draining 1 connection\n"));
      }
    }
    auto status = server->Wait(seconds(5));
    ASSERT_TRUE(status) << "still running after signal " << c.signals.back();
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(server->Stderr().find("http: drained") != std::string::npos, false);
    EXPECT_EQ(server->Stderr().find("http: draining") != std::string::npos, c.drains) << server->Stderr();
    EXPECT_EQ(busy.ReadReply(), "") << "an unfinished request got a reply";
  }
}

// What a pipelining client heard: "/vars/<i>/<pad>" answered for i = 0, 1, ... in order.
struct Pipelined {
  int replies = 0;
  bool lastSaysClose = false;
  std::string fault;  // what was wrong with the stream, "" for nothing
};

Pipelined readPipelined(const std::string& bytes, const std::string& pad) {
  Pipelined heard;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t headEnd = bytes.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) {
      heard.fault = "a reply cut in its head after " + std::to_string(heard.replies) + " whole ones";
      return heard;
    }
    Reply reply = ParseReply(bytes.substr(at, headEnd + 4 - at));
    std::size_t length = std::stoul(reply.headers["Content-Length"]);
    if (bytes.size() - (headEnd + 4) < length) {
      heard.fault = "a reply cut in its body after " + std::to_string(heard.replies) + " whole ones";
      return heard;
    }
    std::string i = std::to_string(heard.replies);
    std::string expected = "[\"/vars/" + i + "/" + pad + "\",\"/" + i + "/" + pad + "\"]";
    if (reply.statusLine != "HTTP/1.1 200 OK" || bytes.compare(headEnd + 4, length, expected) != 0) {
      heard.fault = "reply " + i + " is not the one asked for: " + reply.raw;
      return heard;
    }
    ++heard.replies;
    heard.lastSaysClose = reply.headers.count("Connection") && reply.headers["Connection"] == "close";
    at = headEnd + 4 + length;
  }
  return heard;
}

// Clients pipelining far more requests than are answered before a SIGTERM: every reply the
// service wrote arrives whole, the last one says "Connection: close", and the stream ends cleanly.
// (A close over unread requests resets the connection, and the reset destroys the replies still
// queued.) Either the clients read all along, or they read nothing until the signal, so that the
// service has stopped with its buffers full.
TEST(Drain, PipelinedRequestsGetEveryWrittenReplyWholeAndTheLastSaysClose) {
  enum class Reading { AllAlong, AfterTheSignal };
  constexpr int kConnections = 8;
  // Enough that the fastest connection is still mid-way when the slowest has had a few hundred:
  // connections do not start evenly, and each one's replies come as fast as its loop can make them.
  constexpr int kRequests = 60000;
  const std::string pad(200, 'p');
  std::string requests;
  for (int i = 0; i < kRequests; ++i)
    requests += "GET /vars/" + std::to_string(i) + "/" + pad + " HTTP/1.1\r\nHost: x\r\n\r\n";

  for (Reading reading : {Reading::AllAlong, Reading::AfterTheSignal}) {
    const char* name = reading == Reading::AllAlong ? "reading all along" : "reading after the signal";
    auto server = StartTestServer("main");
    std::vector<std::unique_ptr<Flood>> floods;
    for (int i = 0; i < kConnections; ++i) floods.push_back(std::make_unique<Flood>(requests));
    std::vector<Heard> heard(kConnections);
    std::vector<std::thread> readers;
    auto startReading = [&] {
      for (int i = 0; i < kConnections; ++i) readers.emplace_back([&, i] { heard[i] = floods[i]->ReadToEnd(); });
    };
    if (reading == Reading::AllAlong) {
      startReading();
      // Mid-way: every connection has had a few hundred replies.
      auto deadline = steady_clock::now() + seconds(20);
      auto started = [&] {
        for (auto& flood : floods)
          if (flood->Received() < 300 * (pad.size() * 2 + 100)) return false;
        return true;
      };
      while (!started() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
    } else {
      std::this_thread::sleep_for(milliseconds(500));  // the service fills the buffers and waits
    }
    kill(server->Pid(), SIGTERM);
    EXPECT_TRUE(server->Logged("http: draining")) << name;
    if (reading == Reading::AfterTheSignal) startReading();
    for (std::thread& reader : readers) reader.join();

    int total = 0;
    for (int i = 0; i < kConnections; ++i) {
      Pipelined replies = readPipelined(heard[i].bytes, pad);
      total += replies.replies;
      EXPECT_EQ(replies.fault, "") << name << ", connection " << i;
      EXPECT_EQ(heard[i].end, kEndOfStream) << name << ", connection " << i << " after " << replies.replies;
      EXPECT_TRUE(replies.lastSaysClose) << name << ", connection " << i << " after " << replies.replies;
      EXPECT_GT(replies.replies, 0) << name;
      EXPECT_LT(replies.replies, kRequests) << name << ": the signal came after the last request";
    }
    std::printf("%s: %d replies received whole on %d connections\n", name, total, kConnections);
    floods.clear();
    auto status = server->Wait();
    ASSERT_TRUE(status) << name << ": still running";
    EXPECT_EQ(*status, 0) << name << "\n" << server->Stderr();
    EXPECT_TRUE(server->Logged("http: drained\n", milliseconds(0))) << name << "\n" << server->Stderr();
  }
}

// A request held by an identity service that accepts and never answers keeps the drain from ever
// finishing by itself: it ends at its limit, with status 1 and the count of what it cut.
TEST(Drain, AHungRequestIsCutAtTheLimit) {
  int port = 0;
  int hung = ListenOnLoopback(18090, port);  // the kernel completes the handshakes; no one reads
  ASSERT_EQ(port, 18090);
  Process rota(BuiltProgram("rota"), ServiceEnvironment());
  ASSERT_TRUE(WaitForPort(8081, rota)) << rota.Stderr();
  Connection waiting;
  waiting.Send("GET /orders?x=1 HTTP/1.1\r\nHost: x\r\nAuth: x\r\n\r\n");
  auto idle = idleConnection();
  std::this_thread::sleep_for(milliseconds(300));

  auto start = steady_clock::now();
  kill(rota.Pid(), SIGTERM);
  EXPECT_TRUE(idle->Closed(milliseconds(2000)));
  auto status = rota.Wait(seconds(30));
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_GE(took, milliseconds(9500)) << "the drain ended before its limit";
  std::string err = rota.Stderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(kStamp + "http: draining 2 connections\n" + kStamp +
                                               "http: drain not finished after 10s; cutting 1 request\n")))
      << err;
  EXPECT_EQ(waiting.ReadReply(), "");
  close(hung);
}

}  // namespace
