#include "src/lib/curl/curl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/output/output.h"
#include "tests/support/capture.h"
#include "tests/support/gzip.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/run.h"
#include "tests/support/tls_peer.h"

namespace curl {
namespace {

using namespace testing_support;
using Map = std::map<std::string, std::string>;

std::pair<std::string, platform::Error> call(const Request& request) { return RunTask(Curl(request)); }

TEST(Curl, SendsTheRequestLineByLine) {
  Peer peer([](const Received&) { return ReplyWith(200, "ok"); });
  const std::string host = peer.HostPort();
  struct Case {
    std::string method;
    std::optional<Map> headers;
    std::optional<Map> parameters;
    std::string url;
    std::string head;  // with H for the peer's host and port
    std::string body;
  } cases[] = {
      {"POST", std::nullopt, std::nullopt, "/p",
       "POST /p HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n", ""},
      {"GET", std::nullopt, std::nullopt, "/p?x=1&y",
       "GET /p?x=1&y HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\nAccept-Encoding: gzip\r\n\r\n", ""},
      {"", std::nullopt, Map{}, "",
       "GET / HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\nAccept-Encoding: gzip\r\n\r\n", ""},
      {"POST", std::nullopt, Map{{"a", "1"}}, "/p",
       "POST /p HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\nContent-Length: 3\r\nAccept-Encoding: gzip\r\n\r\n", "a=1"},
      {"PUT", std::nullopt, Map{{"b", "2"}, {"a", "1"}}, "/p",
       "PUT /p HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\nContent-Length: 7\r\nAccept-Encoding: gzip\r\n\r\n", "a=1&b=2"},
      {"POST", std::nullopt, Map{{"q", "x&&"}, {"a b", "c=d+é"}}, "/p",
       "POST /p HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\nContent-Length: 28\r\nAccept-Encoding: gzip\r\n\r\n",
       "a+b=c%3Dd%2B%C3%A9&q=x%26%26"},
      {"POST", std::nullopt, Map{{"", ""}}, "/p",
       "POST /p HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\nContent-Length: 1\r\nAccept-Encoding: gzip\r\n\r\n", "="},
      {"DELETE", Map{{"auth", "tok"}, {"x-b", " v\t"}, {"X-A", "1"}, {"Host", "evil"}, {"Content-Length", "99"},
                     {"Transfer-Encoding", "chunked"}, {"Trailer", "x"}, {"user-agent", "mine/2"}},
       std::nullopt, "/p",
       "DELETE /p HTTP/1.1\r\nHost: H\r\nUser-Agent: mine/2\r\nAuth: tok\r\nX-A: 1\r\nX-B: v\r\nAccept-Encoding: gzip\r\n\r\n", ""},
      {"GET", Map{{"User-Agent", ""}, {"accept-encoding", "identity"}}, std::nullopt, "/p",
       "GET /p HTTP/1.1\r\nHost: H\r\nAccept-Encoding: identity\r\n\r\n", ""},
      {"GET", Map{{"Range", "bytes=0-1"}}, std::nullopt, "/p",
       "GET /p HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\nRange: bytes=0-1\r\n\r\n", ""},
      {"HEAD", std::nullopt, std::nullopt, "/p", "HEAD /p HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\n\r\n", ""},
      {"post", std::nullopt, std::nullopt, "/p",
       "post /p HTTP/1.1\r\nHost: H\r\nUser-Agent: rota-http-client/1.0\r\nAccept-Encoding: gzip\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    size_t before = peer.Requests().size();
    auto [body, err] = call({"http://" + host + c.url, c.method, c.headers, c.parameters});
    EXPECT_FALSE(err) << err.Text();
    if (c.method != "HEAD") {
      EXPECT_EQ(body, "ok");
    }
    auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().head, std::regex_replace(c.head, std::regex("Host: H"), "Host: " + host)) << c.method << c.url;
    EXPECT_EQ(requests.back().body, c.body);
  }

  auto [body, err] = call({"http://user:pa%3Ass@" + host + "/p", "GET", std::nullopt, std::nullopt});
  EXPECT_NE(peer.Requests().back().head.find("\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n"), std::string::npos)
      << peer.Requests().back().head;
}

TEST(Curl, HandsBackAnyStatusBodyAndUndoesGzip) {
  const std::string text = "compressed text, compressed text, compressed text";
  Peer peer([&](const Received& r) {
    if (r.head.rfind("GET /500", 0) == 0) return ReplyWith(500, "server broke");
    if (r.head.rfind("GET /gzip", 0) == 0) return ReplyWith(200, Gzip(text), "Content-Encoding: GZIP\r\n");
    if (r.head.rfind("GET /asis", 0) == 0) return ReplyWith(200, Gzip(text), "Content-Encoding: gzip\r\n");
    if (r.head.rfind("GET /corrupt", 0) == 0) return ReplyWith(200, "not gzip at all", "Content-Encoding: gzip\r\n");
    if (r.head.rfind("GET /chunked", 0) == 0)
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    if (r.head.rfind("GET /short", 0) == 0)
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");
    return ReplyWith(404, "");
  });
  std::string base = "http://" + peer.HostPort();
  std::string log = CaptureStderr([&] {
    EXPECT_EQ(call({base + "/500"}).first, "server broke");
    EXPECT_EQ(call({base + "/gzip"}).first, text);
    EXPECT_EQ(call({base + "/asis", "GET", Map{{"Accept-Encoding", "gzip"}}}).first, Gzip(text));
    EXPECT_EQ(call({base + "/chunked"}).first, "abcde");
    auto [corrupt, corruptErr] = call({base + "/corrupt"});
    EXPECT_TRUE(corruptErr);
    auto [partial, partialErr] = call({base + "/short"});
    EXPECT_EQ(partial, "abc");
    EXPECT_EQ(partialErr.Text(), "unexpected EOF");
  });
  EXPECT_EQ(log, "");  // failures while reading a body are not logged
}

// The process's peak resident memory so far, in KiB (0 where the system does not tell).
std::size_t peakResidentKiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

// Bodies are bounded after decompression: up to the bound they come back whole; past it the read
// fails, the first kMaxReplyBody bytes come back with the failure, and nothing is logged.
TEST(Curl, ReadsAtMostTheBodyBoundAfterDecompression) {
  constexpr std::size_t kMax = platform::http::client::kMaxReplyBody;
  auto text = [](std::size_t size) {  // each a prefix of the longer ones
    std::string t(size, '\0');
    for (std::size_t i = 0; i < size; ++i) t[i] = static_cast<char>('a' + i % 23);
    return t;
  };
  auto chunked = [](const std::string& body) {
    std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
      std::string_view piece = std::string_view(body).substr(at, 1 << 20);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      raw.append(size).append(piece).append("\r\n");
    }
    return raw + "0\r\n\r\n";
  };
  const std::string gzip = "Content-Encoding: gzip\r\n";
  struct Case {
    std::string path;
    std::string reply;
    std::string body;  // what comes back
    bool tooLarge;
  } cases[] = {
      {"/plain-at-the-bound", ReplyWith(200, text(kMax)), text(kMax), false},
      {"/plain-past-it", ReplyWith(200, text(kMax + 1)), text(kMax), true},
      {"/chunked-past-it", chunked(text(kMax + (1 << 20))), text(kMax), true},
      {"/gzip-at-the-bound", ReplyWith(200, Gzip(text(kMax)), gzip), text(kMax), false},
      {"/gzip-past-it", ReplyWith(200, Gzip(text(kMax + 1)), gzip), text(kMax), true},
      {"/gzip-of-256-MiB", ReplyWith(200, GzipOfZeros(std::size_t{256} << 20), gzip), std::string(kMax, '\0'), true},
  };
  Peer peer([&](const Received& r) {
    for (const Case& c : cases)
      if (r.head.rfind("GET " + c.path + " ", 0) == 0) return c.reply;
    return ReplyWith(404, "");
  });
  for (const Case& c : cases) {
    std::size_t peakBefore = peakResidentKiB();
    std::pair<std::string, platform::Error> result;
    std::string log = CaptureStderr([&] { result = call({"http://" + peer.HostPort() + c.path}); });
    auto& [body, err] = result;
    EXPECT_EQ(body.size(), c.body.size()) << c.path;
    EXPECT_TRUE(body == c.body) << c.path;
    EXPECT_EQ(err.Text(), c.tooLarge ? "http: response body too large" : "") << c.path;
    EXPECT_EQ(log, "") << c.path;
    // The bound holds while reading, not only for what is handed back: a bomb costs a few times
    // the bound, never what it inflates to.
    EXPECT_LT(peakResidentKiB() - peakBefore, 128u << 10) << c.path;
  }
}

// A peer may send a few informational replies before the final one; more than five fail the call.
TEST(Curl, AtMostFiveInformationalRepliesPrecedeTheReply) {
  const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
  const std::string busy = "HTTP/1.1 102 Processing\r\n\r\n";
  const std::string final = ReplyWith(200, "final");
  auto times = [](int n, const std::string& raw) {
    std::string all;
    for (int i = 0; i < n; ++i) all += raw;
    return all;
  };
  struct Case {
    std::string path;
    std::string reply;
    bool fails;
  } cases[] = {
      {"/five", times(5, go) + final, false},
      {"/five-mixed", go + hints + busy + hints + go + final, false},
      {"/six", times(6, go) + final, true},
      {"/six-mixed", hints + busy + go + hints + busy + go + final, true},
      {"/many", times(1000, hints) + final, true},
  };
  Peer peer([&](const Received& r) {
    for (const Case& c : cases)
      if (r.head.rfind("GET " + c.path + " ", 0) == 0) return c.reply;
    return ReplyWith(404, "");
  });
  for (const Case& c : cases) {
    std::string url = "http://" + peer.HostPort() + c.path;
    std::pair<std::string, platform::Error> result;
    std::string log = CaptureStderr([&] { result = call({url, "GET"}); });
    auto& [body, err] = result;
    if (!c.fails) {
      EXPECT_EQ(body, "final") << c.path;
      EXPECT_FALSE(err) << c.path << ": " << err.Text();
      EXPECT_EQ(log, "") << c.path;
      continue;
    }
    const std::string failure = "Get " + url + ": http: too many 1xx informational responses";
    EXPECT_EQ(body, "") << c.path;
    EXPECT_EQ(err.Text(), failure) << c.path;
    EXPECT_EQ(LogLines(log), std::vector<std::string>{failure}) << c.path;
  }
}

// With every descriptor taken, a dial names that cause; once some are free again, calls work.
// Runs in a process of its own, whose descriptor limit it lowers.
void dialsWithoutDescriptors() {
  Peer peer([](const Received&) { return ReplyWith(200, "ok", "Connection: close\r\n"); });
  const std::string url = "http://" + peer.HostPort() + "/";
  // The first call sets up what every later one shares (the event loop's own descriptors), and the
  // output writer starts its thread: nothing is first done while no descriptor is left.
  bool warm = call({url, "GET"}).first == "ok";
  platform::output::Flush();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  setrlimit(RLIMIT_NOFILE, &limit);
  std::pair<std::string, platform::Error> starved;
  std::vector<int> held;
  std::string log = CaptureStderr([&] {
    for (int fd; held.size() < 100000 && (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    starved = call({url, "GET"});
    for (int fd : held) close(fd);
  });
  auto [body, err] = call({url, "GET"});
  const std::string expected = "Get " + url + ": dial tcp " + peer.HostPort() + ": socket: Too many open files";
  bool passed = warm && !held.empty() && starved.first.empty() && starved.second.Text() == expected &&
                LogLines(log) == std::vector<std::string>{expected} && body == "ok" && !err;
  if (!passed)
    std::fprintf(stderr, "starved: %s\nlog: %s\nafter: \"%s\" %s\n", starved.second.Text().c_str(), log.c_str(),
                 body.c_str(), err.Text().c_str());
  std::_Exit(passed ? 0 : 1);
}

TEST(Curl, ADialWithoutDescriptorsSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dialsWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(Curl, FailuresAreLoggedOnceAndBuildFailuresNotAtAll) {
  Peer closing([](const Received&) { return std::string(); });
  int refusedPort;
  {
    Peer gone([](const Received&) { return std::string(); });
    refusedPort = gone.Port();
  }
  std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refusedPort) + "/p";
  std::string log = CaptureStderr([&] {
    auto [body, err] = call({refusedUrl, "POST"});
    EXPECT_EQ(body, "");
    EXPECT_EQ(err.Text(), "Post " + refusedUrl + ": dial tcp 127.0.0.1:" + std::to_string(refusedPort) +
                              ": connect: Connection refused");
    auto [secret, secretErr] = call({"http://me:hunter2@127.0.0.1:" + std::to_string(refusedPort) + "/", "GET"});
    EXPECT_EQ(secretErr.Text().find("hunter2"), std::string::npos) << secretErr.Text();
    EXPECT_EQ(call({"http://" + closing.HostPort() + "/x", "GET"}).second.Text(), "Get http://" + closing.HostPort() + "/x: EOF");
    EXPECT_EQ(call({"ftp://example.com/x", "GET"}).second.Text(), "Get ftp://example.com/x: unsupported protocol scheme \"ftp\"");
    EXPECT_EQ(call({"http://127.0.0.1:1/x", "GET", Map{{"X-Bad", "a\nb"}}}).second.Text(),
              "Get http://127.0.0.1:1/x: net/http: invalid header field value for \"X-Bad\"");
  });
  std::vector<std::string> lines = LogLines(log);
  ASSERT_EQ(lines.size(), 5u) << log;
  EXPECT_EQ(lines[0], "Post " + refusedUrl + ": dial tcp 127.0.0.1:" + std::to_string(refusedPort) + ": connect: Connection refused");
  EXPECT_NE(lines[1].find("http://me:xxxxx@"), std::string::npos);

  Peer peer([](const Received&) { return ReplyWith(200, "ok"); });
  std::string quiet = CaptureStderr([&] {
    EXPECT_EQ(call({"http://" + peer.HostPort() + "/", "GE T"}).second.Text(), "net/http: invalid method \"GE T\"");
    EXPECT_TRUE(call({"http://[bad/", "GET"}).second);
  });
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(peer.Connections(), 0);
}

// Each address names the live peer's port with something after it that a lenient parser skips:
// nothing may reach the peer, and nothing is logged (the request was never built).
TEST(Curl, AnAddressThatDoesNotParseSendsNothing) {
  Peer peer([](const Received&) { return ReplyWith(200, "ok"); });
  const std::string port = std::to_string(peer.Port());
  struct Case {
    std::string url;
    std::string cause;
  } cases[] = {
      {"http://127.0.0.1:" + port + "x/api", "invalid port \":" + port + "x\" after host"},
      {"http://127.0.0.1:" + port + ":1/api", "invalid port \":" + port + ":1\" after host"},
      {"http://127.0.0.1:abc/api", "invalid port \":abc\" after host"},
      {"http://127.0.0.1:-1/api", "invalid port \":-1\" after host"},
      {"http://127.0.0.1:" + port + "0000/api", "invalid port \":" + port + "0000\" after host"},
      {"http://me:secret@127.0.0.1:" + port + "x/", "invalid port \":" + port + "x\" after host"},
      {"http://127.0.0.1:" + port + "/a b", "invalid character \" \" in path"},
  };
  std::string log = CaptureStderr([&] {
    for (const Case& c : cases) {
      auto [body, err] = call({c.url, "POST"});
      EXPECT_EQ(body, "");
      EXPECT_EQ(err.Text(), "parse \"" + platform::http::Redacted(c.url) + "\": " + c.cause) << c.url;
      EXPECT_EQ(err.Text().find("secret"), std::string::npos);
    }
  });
  EXPECT_EQ(log, "");
  EXPECT_EQ(peer.Connections(), 0);
}

// Locations as they arrive on the wire: escapes kept, dot segments removed; one that does not
// parse fails the call without following it.
TEST(Curl, ResolvesRedirectsByTheReferenceRules) {
  Peer peer([](const Received& r) {
    std::string target = r.head.substr(4, r.head.find(' ', 4) - 4);
    if (target.rfind("/to?", 0) == 0) return ReplyWith(302, "", "Location: " + target.substr(4) + "\r\n");
    return ReplyWith(200, "at " + target);
  });
  const std::string base = "http://" + peer.HostPort();
  struct Case {
    std::string location;
    std::string arrived;  // the redirected request's target
  } cases[] = {
      {"/a%2Fb%20c", "/a%2Fb%20c"},
      {"/../x", "/x"},
      {"../../../g?y/../z", "/g?y/../z"},
      {"./c/./d/../e", "/c/e"},
      {"http://" + peer.HostPort() + "/p/./q/..", "/p/"},
      {"//" + peer.HostPort() + "/n%2e%2E/", "/n%2e%2E/"},
  };
  for (const Case& c : cases) {
    auto [body, err] = call({base + "/to?" + c.location, "GET"});
    EXPECT_FALSE(err) << c.location << ": " << err.Text();
    EXPECT_EQ(body, "at " + c.arrived) << c.location;
    std::string head = peer.Requests().back().head;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET " + c.arrived + " HTTP/1.1");
  }

  const std::string bad = "http://" + peer.HostPort() + "x/next";
  std::size_t before = peer.Requests().size();
  std::string log = CaptureStderr([&] {
    auto [body, err] = call({base + "/to?" + bad, "GET"});
    EXPECT_EQ(body, "");
    EXPECT_EQ(err.Text(), "Get " + base + "/to?" + bad + ": failed to parse Location header \"" + bad + "\": parse \"" + bad +
                              "\": invalid port \":" + std::to_string(peer.Port()) + "x\" after host");
  });
  EXPECT_EQ(LogLines(log).size(), 1u) << log;
  EXPECT_EQ(peer.Requests().size(), before + 1);
}

TEST(Curl, FollowsRedirectsUpToTenRequests) {
  Peer peer([](const Received& r) {
    if (r.head.rfind("POST /start", 0) == 0) return ReplyWith(302, "moved", "Location: /final?x=1\r\n");
    if (r.head.rfind("PUT /keep", 0) == 0) return ReplyWith(307, "", "Location: /final\r\n");
    if (r.head.rfind("GET /loop/", 0) == 0) {
      int n = std::atoi(r.head.c_str() + 10);
      return ReplyWith(302, "", "Location: /loop/" + std::to_string(n + 1) + "\r\n");
    }
    return ReplyWith(200, "final");
  });
  std::string base = "http://" + peer.HostPort();
  auto [body, err] = call({base + "/start", "POST", Map{{"Cookie", "c=1"}}, Map{{"a", "1"}}});
  EXPECT_FALSE(err);
  EXPECT_EQ(body, "final");
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].head, "GET /final?x=1 HTTP/1.1\r\nHost: " + peer.HostPort() +
                                  "\r\nUser-Agent: rota-http-client/1.0\r\nCookie: c=1\r\nReferer: " + base +
                                  "/start\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(requests[1].body, "");

  call({base + "/keep", "PUT", std::nullopt, Map{{"k", "v"}}});
  requests = peer.Requests();
  EXPECT_EQ(requests.back().head.substr(0, 15), "PUT /final HTTP");
  EXPECT_EQ(requests.back().body, "k=v");

  size_t before = peer.Requests().size();
  std::string log = CaptureStderr([&] {
    auto [loopBody, loopErr] = call({base + "/loop/1", "GET"});
    EXPECT_EQ(loopBody, "");
    EXPECT_EQ(loopErr.Text(), "Get /loop/11: stopped after 10 redirects");
  });
  EXPECT_EQ(peer.Requests().size() - before, 10u);
  EXPECT_EQ(LogLines(log), std::vector<std::string>{"Get /loop/11: stopped after 10 redirects"});
}

TEST(Curl, ReusesConnectionsAndKeepsTwoIdlePerHost) {
  Peer peer([](const Received& r) {
    std::string path = r.head.substr(4, r.head.find(' ', 4) - 4);
    return ReplyWith(200, path);
  });
  std::string base = "http://" + peer.HostPort();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call({base + "/seq" + std::to_string(i)}).first, "/seq" + std::to_string(i));
  EXPECT_EQ(peer.Connections(), 1);

  constexpr int kBurst = 64;
  boost::asio::io_context unused;
  std::vector<std::future<std::pair<std::string, platform::Error>>> calls;
  std::vector<Request> requests;
  for (int i = 0; i < kBurst; ++i) requests.push_back({base + "/burst" + std::to_string(i)});
  RunLoop();
  for (int i = 0; i < kBurst; ++i)
    calls.push_back(boost::asio::co_spawn(platform::task::Loop(), Curl(requests[static_cast<size_t>(i)]),
                                          boost::asio::use_future));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(calls[static_cast<size_t>(i)].get().first, "/burst" + std::to_string(i));
  EXPECT_EQ(platform::http::client::detail::IdleConnections(peer.HostPort()), 2u);
  std::cout << "a burst of " << kBurst << " concurrent calls opened " << peer.Connections() - 1
            << " connections; idle afterwards: " << platform::http::client::detail::IdleConnections(peer.HostPort()) << "\n";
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

// A call started on the loop; `request` must outlive it.
std::future<std::pair<std::string, platform::Error>> start(const Request& request) {
  RunLoop();
  return boost::asio::co_spawn(platform::task::Loop(), Curl(request), boost::asio::use_future);
}

TEST(Curl, HandsAConnectionThatComesBackToACallStillDialing) {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the second call is dialing by now
  ByHand::Answer(served, "one");
  EXPECT_EQ(first.get().first, "one");
  EXPECT_EQ(readHead(served).substr(0, 7), "GET /2 ");
  ByHand::Answer(served, "two");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get().first, "two");
  close(filler);  // the second call's own dial fails once the listener closes, unobserved
}

TEST(Curl, ACallIsNotHeldBehindAHungCallToTheSamePeer) {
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
  EXPECT_EQ(platform::http::client::detail::IdleConnections("127.0.0.1:" + std::to_string(peer.port)), 2u);
}

TEST(Curl, RetriesOnlyIdempotentCallsOnAReusedConnectionThatDied) {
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

TEST(Curl, SendsTheBodyAfterWaitingForContinue) {
  Peer peer([](const Received& r) { return ReplyWith(200, "got " + r.body); });
  auto [body, err] = call({"http://" + peer.HostPort() + "/p", "POST", Map{{"Expect", "100-continue"}}, Map{{"a", "1"}}});
  EXPECT_EQ(body, "got a=1") << err.Text();
  EXPECT_NE(peer.Requests()[0].head.find("\r\nExpect: 100-continue\r\n"), std::string::npos);
}

// The peer answers the head with "100 Continue"; the body must wait for it, then follow at once.
TEST(Curl, SendsTheBodyWhenThePeerSaysContinue) {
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

TEST(Proxy, NoProxyListsMatchHostsAndDomains) {
  using platform::http::proxy::detail::Exempt;
  EXPECT_TRUE(Exempt("*", "anything"));
  EXPECT_TRUE(Exempt("example.com", "example.com"));
  EXPECT_TRUE(Exempt(" Example.COM:8080 ", "api.example.com"));
  EXPECT_FALSE(Exempt("example.com", "badexample.com"));
  EXPECT_TRUE(Exempt("a.org, .example.com", "example.com"));
  EXPECT_TRUE(Exempt(".example.com", "x.example.com"));
  EXPECT_FALSE(Exempt(".example.com", "example.org"));
  EXPECT_FALSE(Exempt("", "example.com"));
}

// The environment is read once per process: each proxy case runs in a child process of its own
// (the "threadsafe" style runs the test afresh there, peer included).
void throughProxy(Peer& proxy) {
  setenv("HTTP_PROXY", ("user:pw@" + proxy.HostPort()).c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  auto [body, err] = call({"http://service.test:8080/p?q=1", "GET"});
  auto received = proxy.Requests();
  bool sent = received.size() == 1 &&
              received[0].head == "GET http://service.test:8080/p?q=1 HTTP/1.1\r\nHost: service.test:8080\r\n"
                                  "User-Agent: rota-http-client/1.0\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"
                                  "Accept-Encoding: gzip\r\n\r\n";
  // Loopback addresses never go through the proxy.
  auto [direct, directErr] = call({"http://127.0.0.1:1/", "GET"});
  std::_Exit(body == "via proxy" && !err && sent && proxy.Requests().size() == 1 ? 0 : 1);
}

void exemptAndRefused(Peer& proxy) {
  setenv("HTTP_PROXY", proxy.HostPort().c_str(), 1);
  setenv("NO_PROXY", "other.test, .service.test", 1);
  auto [body, err] = call({"http://api.service.test/p", "GET"});  // exempt: resolved directly, and fails
  bool direct = err && proxy.Requests().empty();
  std::_Exit(direct ? 0 : 1);
}

TEST(Proxy, PlainCallsGoThroughTheProxyInAbsoluteForm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Peer proxy([](const Received&) { return ReplyWith(200, "via proxy"); });
  EXPECT_EXIT(throughProxy(proxy), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exemptAndRefused(proxy), ::testing::ExitedWithCode(0), "");
}

#if defined(__linux__)  // a private mount namespace gives the test its own resolver settings
// Calls whose host names are stuck at a silent name server (more of them than a fixed pool of lookup
// threads would have had) must not hold up calls to other hosts. Runs in a process of its own, whose
// resolver settings point at a loopback server that never answers.
void callsPastAStuckLookup() {
  std::string why;
  if (!UsePrivateNameFiles("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", ReadFile("/etc/hosts"), why)) {
    std::fprintf(stderr, "skipped: the resolver's settings cannot be replaced here (%s)\n", why.c_str());
    std::_Exit(0);
  }
  int nameServer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(nameServer, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::fprintf(stderr, "skipped: 127.0.0.1:53 is taken here (%s)\n", std::strerror(errno));
    std::_Exit(0);
  }
  // The names asked for, by their first label.
  std::mutex lock;
  std::set<std::string> asked;
  std::thread([&] {
    unsigned char packet[512];
    for (ssize_t n; (n = recv(nameServer, packet, sizeof packet, 0)) >= 0;) {
      if (n <= 12 || 13 + packet[12] > n) continue;
      std::lock_guard<std::mutex> hold(lock);
      asked.emplace(reinterpret_cast<char*>(packet) + 13, packet[12]);
    }
  }).detach();
  auto askedFor = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return asked.size();
  };

  Peer peer([](const Received&) { return ReplyWith(200, "here"); });
  RunLoop();
  constexpr std::size_t kStuck = 8;
  std::vector<Request> stuckCalls;
  for (std::size_t i = 0; i < kStuck; ++i) stuckCalls.push_back({"http://stuck" + std::to_string(i) + ".test/", "GET"});
  std::vector<std::future<std::pair<std::string, platform::Error>>> stuck;
  for (const Request& r : stuckCalls)
    stuck.push_back(boost::asio::co_spawn(platform::task::Loop(), Curl(r), boost::asio::use_future));
  // Every stuck lookup is under way at once, none waiting for another to give up.
  for (int i = 0; i < 500 && askedFor() < kStuck; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::size_t underWay = askedFor();
  if (underWay == 0) {
    std::fprintf(stderr, "skipped: host names are not looked up through the name server here\n");
    std::_Exit(0);
  }
  auto [body, err] = call({"http://localhost:" + std::to_string(peer.Port()) + "/", "GET"});
  std::size_t pending = 0;
  for (auto& call : stuck) pending += call.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  bool passed = underWay == kStuck && body == "here" && pending == kStuck;
  if (!passed)
    std::fprintf(stderr, "lookups under way: %zu of %zu; localhost call: \"%s\" %s; stuck calls pending: %zu\n",
                 underWay, kStuck, body.c_str(), err.Text().c_str(), pending);
  std::_Exit(passed ? 0 : 1);
}

TEST(Curl, AStuckLookupHoldsUpOnlyItsOwnCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(callsPastAStuckLookup(), ::testing::ExitedWithCode(0), "");
}
#endif

// A SOCKS5 proxy (no authentication) that answers every tunnelled request itself.
class SocksPeer {
 public:
  SocksPeer() {
    listener_ = ListenOnLoopback(0, port_);
    thread_ = std::thread([this] {
      int fd = accept(listener_, nullptr, nullptr);
      unsigned char buf[512];
      auto readExactly = [&](size_t n) { return recv(fd, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n); };
      if (!readExactly(3) || buf[0] != 5) return close(fd), void();
      send(fd, "\x05\x00", 2, 0);
      if (!readExactly(5) || buf[1] != 1 || buf[3] != 3) return close(fd), void();
      size_t hostLength = buf[4];
      if (!readExactly(hostLength + 2)) return close(fd), void();
      target = std::string(reinterpret_cast<char*>(buf), hostLength) + ":" + std::to_string(buf[hostLength] * 256 + buf[hostLength + 1]);
      send(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0);
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head.push_back(c);
      request = head;
      std::string reply = ReplyWith(200, "via socks", "Connection: close\r\n");
      send(fd, reply.data(), reply.size(), 0);
      close(fd);
    });
  }
  ~SocksPeer() {
    thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }
  std::string target, request;

 private:
  int listener_, port_;
  std::thread thread_;
};

void throughSocks() {
  SocksPeer socks;
  setenv("HTTP_PROXY", ("socks5://127.0.0.1:" + std::to_string(socks.Port())).c_str(), 1);
  auto [body, err] = call({"http://service.test:8080/p", "GET"});
  bool ok = body == "via socks" && !err;
  // Through a SOCKS tunnel the request is in origin form, as to the service itself.
  bool origin = socks.request.rfind("GET /p HTTP/1.1\r\nHost: service.test:8080\r\n", 0) == 0;
  std::_Exit(ok && origin && socks.target == "service.test:8080" ? 0 : 1);
}

TEST(Proxy, Socks5TunnelsCarryTheRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throughSocks(), ::testing::ExitedWithCode(0), "");
}

// TLS: the peer's certificate is checked against the trusted roots (here the test CA, through
// SSL_CERT_FILE, read when the client's TLS context is first made) and against the host name.
void overTls(const std::string& certs) {
  setenv("SSL_CERT_FILE", (certs + "/ca.pem").c_str(), 1);
  TlsPeer peer(certs, "secure");
  TunnelProxy proxy(peer.Port());
  setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  std::string url = "https://secure.test:" + std::to_string(peer.Port()) + "/p";
  // The test host name is known to the tunnel proxy only. A loopback address is never proxied, and
  // the certificate does not carry it.
  auto [wrongName, wrongErr] = call({"https://127.0.0.1:" + std::to_string(peer.Port()) + "/p", "GET"});
  bool refused = wrongName.empty() && wrongErr.Text().find("tls: ") != std::string::npos;
  auto [body, err] = call({url, "GET"});
  bool tunnelled = body == "secure" && !err && proxy.LastConnect().rfind("CONNECT secure.test:" + std::to_string(peer.Port()) + " HTTP/1.1\r\n", 0) == 0 &&
                   peer.LastHead().rfind("GET /p HTTP/1.1\r\nHost: secure.test:", 0) == 0;
  if (!refused || !tunnelled)
    std::fprintf(stderr, "direct: %s\ntunnelled: body %s, error %s\nconnect: %s\nhead: %s\n", wrongErr.Text().c_str(),
                 body.c_str(), err.Text().c_str(), proxy.LastConnect().c_str(), peer.LastHead().c_str());
  std::system(("rm -rf " + certs).c_str());  // this child's own copy
  std::_Exit(refused && tunnelled ? 0 : 1);
}

TEST(Tls, VerifiesThePeerAndTunnelsThroughAConnectProxy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string certs = MakeTestCertificates("DNS:secure.test");
  ASSERT_FALSE(certs.empty()) << "openssl could not make the test certificates";
  EXPECT_EXIT(overTls(certs), ::testing::ExitedWithCode(0), "");
  std::system(("rm -rf " + certs).c_str());
}

// An https proxy: TLS to the proxy (verified like any peer), then plain requests in absolute form.
void throughHttpsProxy(const std::string& certs, const std::string& alsoMade) {
  setenv("SSL_CERT_FILE", (certs + "/ca.pem").c_str(), 1);
  TlsPeer proxy(certs, "via tls proxy");
  setenv("HTTP_PROXY", ("https://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  auto [body, err] = call({"http://service.test/p", "GET"});
  bool ok = body == "via tls proxy" && !err && proxy.LastHead().rfind("GET http://service.test/p HTTP/1.1\r\n", 0) == 0;
  if (!ok) std::fprintf(stderr, "body %s error %s head %s\n", body.c_str(), err.Text().c_str(), proxy.LastHead().c_str());
  std::system(("rm -rf " + certs + " " + alsoMade).c_str());  // this child's own copies
  std::_Exit(ok ? 0 : 1);
}

// An https peer through an https proxy: TLS to the peer inside TLS to the proxy.
void tlsInsideTls(const std::string& proxyCerts, const std::string& peerCerts) {
  std::string bundle = proxyCerts + "/both.pem";
  std::system(("cat " + proxyCerts + "/ca.pem " + peerCerts + "/ca.pem > " + bundle).c_str());
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  TlsPeer peer(peerCerts, "deep inside");
  TunnelProxy proxy(peer.Port(), proxyCerts);
  setenv("HTTPS_PROXY", ("https://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  auto [body, err] = call({"https://secure.test:" + std::to_string(peer.Port()) + "/deep", "GET"});
  bool ok = body == "deep inside" && !err && proxy.LastConnect().rfind("CONNECT secure.test:", 0) == 0 &&
            peer.LastHead().rfind("GET /deep HTTP/1.1\r\n", 0) == 0;
  if (!ok) std::fprintf(stderr, "body %s error %s\n", body.c_str(), err.Text().c_str());
  std::system(("rm -rf " + proxyCerts + " " + peerCerts).c_str());  // this child's own copies
  std::_Exit(ok ? 0 : 1);
}

TEST(Tls, ReachesAnHttpsProxyOverTls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string proxyCerts = MakeTestCertificates("IP:127.0.0.1");
  std::string peerCerts = MakeTestCertificates("DNS:secure.test");
  ASSERT_FALSE(proxyCerts.empty() || peerCerts.empty()) << "openssl could not make the test certificates";
  EXPECT_EXIT(throughHttpsProxy(proxyCerts, peerCerts), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(tlsInsideTls(proxyCerts, peerCerts), ::testing::ExitedWithCode(0), "");
  std::system(("rm -rf " + proxyCerts + " " + peerCerts).c_str());
}

// A proxy value that does not parse fails the call; a lenient parser would take the live proxy's port.
void badProxyValue(Peer& proxy) {
  const std::string value = "me:secret@127.0.0.1:" + std::to_string(proxy.Port()) + "x";
  setenv("HTTP_PROXY", value.c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  auto [body, err] = call({"http://service.test/p", "GET"});
  std::string shown = "me:xxxxx@127.0.0.1:" + std::to_string(proxy.Port()) + "x";
  std::string expected = "Get http://service.test/p: invalid proxy address \"" + shown + "\": parse \"http://" + shown +
                         "\": invalid port \":" + std::to_string(proxy.Port()) + "x\" after host";
  if (err.Text() != expected) std::fprintf(stderr, "got %s\n", err.Text().c_str());
  std::_Exit(err.Text() == expected && proxy.Requests().empty() ? 0 : 1);
}

TEST(Proxy, AValueThatDoesNotParseFailsTheCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Peer proxy([](const Received&) { return ReplyWith(200, "via proxy"); });
  EXPECT_EXIT(badProxyValue(proxy), ::testing::ExitedWithCode(0), "");
}

void refusedInCgi() {
  setenv("HTTP_PROXY", "127.0.0.1:9", 1);
  setenv("REQUEST_METHOD", "GET", 1);
  auto [body, err] = call({"http://service.test/p", "GET"});
  std::_Exit(err.Text() == "Get http://service.test/p: refusing to use HTTP_PROXY value in CGI environment" ? 0 : 1);
}

TEST(Proxy, IsRefusedInACgiProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedInCgi(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace curl
