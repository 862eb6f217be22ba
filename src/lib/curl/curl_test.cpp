// Curl: the request it sends, the body it hands back, and what it logs.
#include "src/lib/curl/curl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "platform/http/client.h"
#include "platform/http/uri.h"
#include "platform/output/output.h"
#include "tests/support/capture.h"
#include "tests/support/child.h"
#include "tests/support/gzip.h"
#include "tests/support/peer.h"
#include "tests/support/run.h"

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
  ChildFailures failures;
  Peer peer([](const Received&) { return ReplyWith(200, "ok", "Connection: close\r\n"); });
  const std::string url = "http://" + peer.HostPort() + "/";
  // The first call sets up what every later one shares (the event loop's own descriptors), and the
  // output writer starts its thread: nothing is first done while no descriptor is left.
  EXPECT_EQ(call({url, "GET"}).first, "ok") << "before the descriptors ran out";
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
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(starved.first, "");
  EXPECT_EQ(starved.second.Text(), expected);
  EXPECT_EQ(LogLines(log), std::vector<std::string>{expected});
  EXPECT_EQ(body, "ok") << "once descriptors are free again: " << err.Text();
  EXPECT_FALSE(err);
  failures.Exit();
}

TEST(Curl, ADialWithoutDescriptorsSaysSo) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build checks types with UBSan, which at times opens a descriptor of its own to do
  // so; with none left it reports a false "invalid vptr" into the log this test reads.
  GTEST_SKIP() << "needs descriptors of its own under the sanitizers";
#endif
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

}  // namespace
}  // namespace curl
