// Standard output and standard error on pipes that nobody reads: the service goes on answering the
// requests that print nothing, holds the ones that print without holding its threads, keeps each
// stream's lines apart from the other's, bounds what it keeps, and never waits on them without
// bound at exit.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <atomic>
#include <regex>
#include <thread>

#include "tests/support/capture.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

namespace {

using namespace testing_support;

// Each caller's user line is long, so that a few of them fill the pipe and the service's backlog.
constexpr std::size_t kNameSize = 64 * 1024;

std::string nameFor(const std::string& token) { return token + std::string(kNameSize - token.size(), '.'); }

std::string printedFor(const std::string& token) {
  return "&{UserId:7 Email: Name:" + nameFor(token) +
         " Username:u Token: UrlToken: Avatar: Language:pt Errors:[]}\ntrue\n";
}

// An identity service that names each caller after its token, at length.
std::unique_ptr<Peer> namingIdentity() {
  return std::make_unique<Peer>(
      [](const Received& r) {
        std::size_t at = r.head.find("\r\nAuth: ") + 8;
        std::string token = r.head.substr(at, r.head.find("\r\n", at) - at);
        return ReplyWith(200, R"({"id_user":"7","name":")" + nameFor(token) + R"(","username":"u","language":"pt"})");
      },
      18090);
}

// More printing requests than the pipe and the backlog can take, and than the loop has threads;
// returns once every lookup is made: nothing that waits to print holds a thread the others need.
std::vector<std::unique_ptr<Connection>> sendPrinting(Peer& identity, std::size_t& expectedBytes) {
  const int printing = static_cast<int>(std::max(64u, 4 * std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<Connection>> printers;
  for (int i = 0; i < printing; ++i) {
    std::string token = "t" + std::to_string(i);
    printers.push_back(std::make_unique<Connection>());
    printers.back()->Send("GET /p HTTP/1.1\r\nHost: x\r\nAuth: " + token + "\r\n\r\n");
    expectedBytes += printedFor(token).size();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (identity.Requests().size() < printers.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(identity.Requests().size(), printers.size());
  return printers;
}

TEST(Output, AStalledStandardOutputHoldsOnlyTheRequestsThatPrint) {
  auto identity = namingIdentity();
  Process rota(BuiltProgram("rota"), ServiceEnvironment(), 0, StdoutTo::Pipe);
  ASSERT_TRUE(WaitForPort(8081, rota)) << rota.Stderr();

  std::size_t expectedBytes = 0;
  std::vector<std::unique_ptr<Connection>> printers = sendPrinting(*identity, expectedBytes);
  const int printing = static_cast<int>(printers.size());

  Reply options = Exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(options.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(options.headers["Content-Length"], "0");
  Reply moved = Exchange("GET /a//b/../c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(moved.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(moved.headers["Location"], "/a/c");

  int held = static_cast<int>(std::count_if(printers.begin(), printers.end(), [](auto& c) { return !c->Readable(); }));
  EXPECT_GT(held, printing / 2) << "the backlog took more than its bound";

  // Standard error has a backlog of its own: the drain's line is not held behind the stalled prints.
  kill(rota.Pid(), SIGTERM);
  EXPECT_TRUE(rota.Logged("http: draining ")) << rota.Stderr();

  // Drained: every request's two lines are there, whole and together, each once, and nothing else;
  // the held requests finish within the drain.
  std::string out = rota.ReadStdoutPipe(expectedBytes);
  for (auto& printer : printers) {
    Reply reply = ParseReply(printer->ReadReply());
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.body.size(), 229u);
  }
  EXPECT_EQ(rota.Wait(), 0) << rota.Stderr();
  std::set<std::string> seen;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t name = out.find("Name:", at);
    ASSERT_NE(name, std::string::npos) << out.substr(at, 200);
    std::string token = out.substr(name + 5, out.find('.', name) - name - 5);
    std::string expected = printedFor(token);
    ASSERT_EQ(out.compare(at, expected.size(), expected), 0) << "a print was cut or mixed at byte " << at;
    EXPECT_TRUE(seen.insert(token).second) << token << " printed twice";
    at += expected.size();
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(printing));
  EXPECT_EQ(rota.ReadStdoutPipe(1, std::chrono::milliseconds(200)), "");
}

// Nobody ever reads: the drain's lines still reach standard error, the held requests are cut at the
// drain's limit, and the exit gives the stalled prints a bounded time, then ends all the same.
TEST(Output, AStalledStandardOutputNeverHoldsTheExit) {
  auto identity = namingIdentity();
  Process rota(BuiltProgram("rota"), ServiceEnvironment(), 0, StdoutTo::Pipe);
  ASSERT_TRUE(WaitForPort(8081, rota)) << rota.Stderr();
  std::size_t expectedBytes = 0;
  std::vector<std::unique_ptr<Connection>> printers = sendPrinting(*identity, expectedBytes);

  kill(rota.Pid(), SIGTERM);
  EXPECT_TRUE(rota.Logged("http: draining ")) << rota.Stderr();
  // The drain's limit, then the exit's bound, with room to spare.
  std::optional<int> status = rota.Wait(std::chrono::seconds(40));
  ASSERT_TRUE(status) << "still running with its standard output stalled";
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(rota.Logged("http: drain not finished")) << rota.Stderr();
}

// Only the test's own bytes are in standard error's pipe when the service starts, and the service
// never reads it: its first log line waits. A start-up failure still ends the process, with its
// status, in a bounded time.
TEST(Output, AStalledStandardErrorNeverHoldsTheExit) {
  auto env = ServiceEnvironment();
  env["DB_NAME"] = "no_such_db";
  auto start = std::chrono::steady_clock::now();
  Process rota(BuiltProgram("rota"), env, ChildSettings{.stderrTo = StderrTo::FullPipe});
  std::optional<int> status = rota.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "still running with its standard error stalled";
  EXPECT_EQ(*status, 2);
  std::printf("exit with a stalled standard error: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
}

// Lines that cannot wait, from requests, while nobody reads standard error: past the hard cap they
// are dropped, and once the stream moves one line says how many. Every line is accounted for.
TEST(Output, AStalledStandardErrorDropsTheLinesThatCannotWaitAndCountsThem) {
  auto env = ServiceEnvironment();
  env["ROTA_TEST_TABLE"] = "main";
  Process server(BuiltProgram("tests/rota_test_server"), env, ChildSettings{.stderrTo = StderrTo::Pipe});
  ASSERT_TRUE(WaitForPort(8081, server));

  // Each request to /twice logs one superfluous status write; far more of them than the cap holds.
  constexpr int kClients = 8, kRounds = 25, kBatch = 500;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += "GET /twice HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      Connection connection;
      for (int round = 0; round < kRounds; ++round) {
        connection.Send(batch);
        for (int i = 0; i < kBatch; ++i) {
          if (ParseReply(connection.ReadReply()).statusLine != "HTTP/1.1 201 Created") return;
          ++answered;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  constexpr int kRequests = kClients * kRounds * kBatch;
  ASSERT_EQ(answered, kRequests) << "a request was held by standard error";
  long peak = PeakResidentKiB(server.Pid()).value_or(0);

  const std::string logged = "http: superfluous response.WriteHeader call";
  const std::regex note(R"(log: (\d+) lines? dropped while standard error was stalled)");
  int seen = 0, dropped = 0, notes = 0;
  std::string text;
  for (std::string more; seen + dropped < kRequests && !(more = server.ReadStderrPipe(1 << 20, std::chrono::seconds(5))).empty();) {
    text += more;
    std::size_t complete = text.rfind('\n') + 1;
    for (const std::string& line : LogLines(text.substr(0, complete))) {
      std::smatch m;
      if (line == logged) {
        ++seen;
      } else if (std::regex_match(line, m, note)) {
        ++notes;
        dropped += std::stoi(m[1]);
      } else {
        ADD_FAILURE() << "unexpected line: " << line;
      }
    }
    text.erase(0, complete);
  }
  EXPECT_EQ(seen + dropped, kRequests);
  EXPECT_GE(notes, 1);
  EXPECT_GT(dropped, 0);
  std::printf("%d lines written, %d dropped, in %d notes; peak resident memory %ld KiB\n", seen, dropped, notes,
              peak);
}

// A writer thread that cannot be made is a start-up failure: a line, status 2, the port never open.
TEST(Output, AWriterThatCannotStartFailsTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the service as another user, whose thread limit holds";
  Process rota(BuiltProgram("rota"), ServiceEnvironment(), ChildSettings{.maxThreads = 1});
  std::optional<int> status = rota.Wait();
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 2) << rota.Stderr();
  EXPECT_TRUE(std::regex_search(rota.Stderr(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} start-up: output: cannot start the writer of standard (error|output): [^\n]+\n)")))
      << rota.Stderr();
  EXPECT_FALSE(PortOpen(8081));
}

}  // namespace
