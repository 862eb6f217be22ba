// The user lookup inside the real binary: a time-out set by AUTH_TIMEOUT against an identity service
// that never answers, and an identity service that closes its idle connections soon after a reply.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "platform/http/client.h"
#include "tests/support/capture.h"
#include "tests/support/closing_peer.h"
#include "tests/support/clients.h"
#include "tests/support/process.h"

namespace {

using namespace testing_support;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int kIdentityPort = 18090;  // where ServiceEnvironment's AUTH_HOST points
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
const std::string kTimedOut = "Post http://127.0.0.1:18090/api/sign/user_data: " +
                              std::string(platform::http::client::kTimeoutAwaitingHeaders);

std::string lookupRequest(const std::string& token) {
  return "GET /orders?x=1 HTTP/1.1\r\nHost: x\r\nAuth: " + token + "\r\n\r\n";
}

// What process `pid` has open, by kind ("socket", "anon_inode:[eventpoll]", a path, ...).
std::map<std::string, int> openDescriptors(pid_t pid) {
  std::map<std::string, int> kinds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    ++kinds[target.substr(0, target.find(':') == 6 ? 6 : target.size())];  // "socket:[123]" as "socket"
  }
  return kinds;
}

std::size_t total(const std::map<std::string, int>& kinds) {
  std::size_t n = 0;
  for (const auto& [kind, count] : kinds) n += static_cast<std::size_t>(count);
  return n;
}

std::string listed(const std::map<std::string, int>& kinds) {
  std::string text;
  for (const auto& [kind, count] : kinds) text += " " + std::to_string(count) + " " + kind + ";";
  return text;
}

// `text` matched literally inside a regular expression.
std::string literal(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::unique_ptr<Process> startService(std::optional<std::string> authTimeout) {
  auto env = ServiceEnvironment();
  if (authTimeout) env["AUTH_TIMEOUT"] = *authTimeout;
  auto rota = std::make_unique<Process>(BuiltProgram("rota"), env);
  EXPECT_TRUE(WaitForPort(8081, *rota)) << rota->Stderr();
  return rota;
}

// Each request waits on the hung service for the time-out, then gets the reply it gets without a
// user; the lookup's connection is closed each time, so nothing piles up on either side.
TEST(AuthTimeout, AHungIdentityServiceCostsEachRequestTheTimeOutAndNothingMore) {
  HangingPeer identity("", kIdentityPort);
  constexpr auto kTimeout = milliseconds(200);
  auto rota = startService("200ms");
  const Reply expected = Exchange("GET /orders?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");  // no token: no lookup
  ASSERT_EQ(expected.statusLine, "HTTP/1.1 200 OK");

  constexpr int kClients = 50, kEach = 20;  // 1,000 lookups, after one from each client to warm up
  std::atomic<long long> slowestMs{0}, quickestMs{1'000'000};
  auto lookUp = [&](int requests) {
    return EachClient(kClients, [&, requests](int client, Connection& c) -> std::string {
    for (int i = 0; i < requests; ++i) {
      auto start = steady_clock::now();
      c.Send(lookupRequest("t" + std::to_string(client)));
      Reply reply = ParseReply(c.ReadReply());
      long long tookMs = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
      for (long long seen = slowestMs; tookMs > seen && !slowestMs.compare_exchange_weak(seen, tookMs);) {
      }
      for (long long seen = quickestMs; tookMs < seen && !quickestMs.compare_exchange_weak(seen, tookMs);) {
      }
      if (reply.statusLine != expected.statusLine || reply.body != expected.body) return "changed: " + reply.raw;
    }
    return "";
    });
  };
  for (const std::string& f : lookUp(1)) EXPECT_EQ(f, "");
  // Every loop the clients' connections went to has made what it needs by now.
  ASSERT_TRUE(identity.ClosedByClient(kClients));
  const std::map<std::string, int> before = openDescriptors(rota->Pid());
  for (const std::string& f : lookUp(kEach)) EXPECT_EQ(f, "");
  EXPECT_GE(quickestMs.load(), kTimeout.count());
  EXPECT_LT(slowestMs.load(), (kTimeout + seconds(2)).count()) << "a request waited well past the time-out";

  // Every connection the lookups opened is closed again, on both sides, once the clients are gone.
  constexpr int kLookups = kClients * (kEach + 1);
  std::map<std::string, int> after;
  for (auto until = steady_clock::now() + seconds(10); steady_clock::now() < until;) {
    after = openDescriptors(rota->Pid());
    if (total(after) <= total(before) && identity.Open() <= 2) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_LE(total(after), total(before)) << "descriptors grew over " << kClients * kEach << " timed-out lookups:"
                                         << listed(before) << " before," << listed(after) << " after";
  EXPECT_LE(identity.Open(), 2) << "at most the pool's two idle connections may stay open";
  std::cout << "descriptors: " << total(before) << " before, " << total(after) << " after " << kClients * kEach
            << " lookups; replies took " << quickestMs.load() << " to " << slowestMs.load() << " ms\n";

  // Each lookup failed as an unreachable service does: two equal lines naming the time-out, then
  // "<nil>" and "false" on standard output.
  std::string err = rota->StderrWhen([&](const std::string& e) { return count(e, kTimedOut) >= 2 * kLookups; });
  std::vector<std::string> lines = LogLines(err);
  EXPECT_EQ(lines.size(), 2u * kLookups);
  for (const std::string& line : lines) {
    if (line != kTimedOut) {
      ADD_FAILURE() << line;
      break;
    }
  }
  EXPECT_EQ(count(rota->Stdout(), "<nil>\nfalse\n"), static_cast<std::size_t>(kLookups) + 1);  // and the tokenless one
}

// A request waiting on the hung service holds the drain only until its lookup gives up.
TEST(AuthTimeout, TheDrainEndsOnceTheWaitingLookupGivesUp) {
  HangingPeer identity("", kIdentityPort);
  auto rota = startService("1s");
  Connection waiting;
  waiting.Send(lookupRequest("t"));
  std::this_thread::sleep_for(milliseconds(200));  // the request waits on its lookup by now

  auto start = steady_clock::now();
  kill(rota->Pid(), SIGTERM);
  auto status = rota->Wait(seconds(20));
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, seconds(5)) << "the drain waited for its limit";
  Reply reply = ParseReply(waiting.ReadReply());
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.headers["Connection"], "close");
  EXPECT_TRUE(std::regex_match(rota->Stderr(), std::regex(kStamp + "http: draining 1 connection\n" + kStamp +
                                                          literal(kTimedOut) + "\n" + kStamp + literal(kTimedOut) +
                                                          "\n" + kStamp + "http: drained\n")))
      << rota->Stderr();
}

TEST(AuthTimeout, AValueThatIsNoDurationStopsStartUp) {
  struct Case {
    std::string value;
    std::string line;
    bool withoutDbUser = false;
  } cases[] = {
      {"2", R"(invalid setting AUTH_TIMEOUT: time: missing unit in duration "2")"},
      {"2 s", R"(invalid setting AUTH_TIMEOUT: time: unknown unit " s" in duration "2 s")"},
      {"1d", R"(invalid setting AUTH_TIMEOUT: time: unknown unit "d" in duration "1d")"},
      {"soon", R"(invalid setting AUTH_TIMEOUT: time: invalid duration "soon")"},
      {"-1s", R"(invalid setting AUTH_TIMEOUT: negative duration "-1s")"},
      {"x", R"(missing setting DB_USER; invalid setting AUTH_TIMEOUT: time: invalid duration "x")", true},
  };
  for (const Case& c : cases) {
    auto env = ServiceEnvironment();
    env["AUTH_TIMEOUT"] = c.value;
    if (c.withoutDbUser) env.erase("DB_USER");
    Process rota(BuiltProgram("rota"), env);
    auto status = rota.Wait();
    ASSERT_TRUE(status) << c.value << ": still running";
    EXPECT_EQ(*status, 2) << c.value;
    std::smatch m;
    std::string err = rota.Stderr();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("^" + kStamp + "(.*)\npanic: (.*)\n"))) << err;
    EXPECT_EQ(m[1], c.line);
    EXPECT_EQ(m[2], c.line);
    EXPECT_FALSE(PortOpen(8081));
  }
  // Zero is no time-out, as unset or empty is: the service starts.
  for (const char* value : {"0", "0s", "", "1m30s"}) {
    auto rota = startService(value);
    rota->Stop();
    EXPECT_EQ(rota->Wait(), 0) << value << ": " << rota->Stderr();
  }
}

// An identity service that closes each connection 2 ms after its last reply, under 8 callers: the
// lookups that still fail are those whose request went out as the service closed; none is sent
// twice. What is counted here is how many of the 200 callers that leaves unidentified.
TEST(AuthReuse, AnIdentityServiceClosingIdleConnectionsSoonAfterEachReply) {
  ClosingPeer identity(ClosingPeer::Ending::WhenIdleFor, milliseconds(2), R"({"id_user":"1"})", kIdentityPort);
  auto rota = startService(std::nullopt);
  constexpr int kCallers = 8, kEach = 25;
  // Each caller makes its requests one after another, each on a new connection, as urllib does.
  auto failures = EachClient(kCallers, [&](int caller, Connection&) -> std::string {
    for (int i = 0; i < kEach; ++i) {
      std::string token = "c" + std::to_string(caller) + "-" + std::to_string(i);
      if (Exchange(lookupRequest(token)).statusLine != "HTTP/1.1 200 OK") return "no reply";
    }
    return "";
  });
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  std::string out = rota->Stdout();
  for (auto until = steady_clock::now() + seconds(5);
       count(out, "\ntrue\n") + count(out, "\nfalse\n") < kCallers * kEach && steady_clock::now() < until;
       out = rota->Stdout())
    std::this_thread::sleep_for(milliseconds(20));
  std::size_t unidentified = count(out, "\nfalse\n");
  for (const auto& [token, times] : identity.Paths()) EXPECT_EQ(times, 1) << token << " was sent again";
  std::map<std::string, int> causes;
  for (const std::string& line : LogLines(rota->Stderr())) ++causes[line.substr(line.rfind(": ") + 2)];
  std::cout << unidentified << " of " << kCallers * kEach << " callers unidentified, over "
            << identity.Connections() << " identity connections; log causes:";
  for (const auto& [cause, n] : causes) std::cout << " " << n << " " << cause << ";";
  std::cout << "\n";
}

}  // namespace
