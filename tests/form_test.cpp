// The form parser inside the real service: the values a handler reads, and what parsing costs.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using namespace testing_support;

// The test server's /form route replies with the decoded pairs, the first "a" and the failure.
TEST(Form, HandlersReadTheBodysPairsThenTheQuerys) {
  auto server = StartTestServer("main");
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"GET /form?a=1&b=x+y HTTP/1.1\r\nHost: x\r\n\r\n", R"(["a=1","b=x y","a: 1"])"},
      {"POST /form?a=q&z=%zz HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 13\r\n\r\nb=%41&a=b;a=c",
       R"(["b=A","a=b","a=c","a=q","a: b","error: invalid URL escape \"%zz\""])"},
      {"PUT /form?a=q HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=b",
       R"(["a=q","a: q"])"},
      {"PATCH /form?a=q HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded; x=1; x=1\r\n"
       "Content-Length: 3\r\n\r\na=b",
       R"(["a=q","a: q","error: mime: duplicate parameter name"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.request).body, c.reply) << c.request;
}

#if defined(__linux__)  // the peak figure comes from /proc
// Many tiny pairs are the worst case for a parser that keeps each pair apart.
std::string tinyPairs(std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  while (text.size() + 2 <= bytes) text += "a&";
  if (text.size() < bytes) text += "a";
  return text;
}

// How much the peak resident memory of a fresh service grows while it answers `request`, whose form
// must parse.
long peakGrowth(const std::string& request) {
  Process rota(BuiltProgram("rota"), ServiceEnvironment());
  EXPECT_TRUE(WaitForPort(8081, rota)) << rota.Stderr();
  // A small form first, so that what every request needs is already there.
  Exchange("POST /?x=1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 3\r\n\r\na=1");
  std::optional<long> before = PeakResidentKiB(rota.Pid());
  EXPECT_TRUE(before) << "no peak figure for the service";
  EXPECT_EQ(Exchange(request).headers["Content-Length"], "229") << "the form did not parse";
  std::optional<long> after = PeakResidentKiB(rota.Pid());
  long grown = before && after ? (*after - *before) * 1024 : 0;
  std::printf("a request of %zu bytes: peak grew by %ld bytes\n", request.size(), grown);
  return grown;
}

TEST(FormMemory, PeakGrowthFollowsTheRequestsSize) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory takes several times every byte the service touches";
#endif
  const std::string body = tinyPairs(10 << 20);
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_LE(peakGrowth(post), static_cast<long>(3 * post.size()));

  // A head of 1 MB costs the server a few times its size by itself, so a query of tiny pairs is
  // measured against a query of the same size that holds one pair.
  const std::string pairs = "GET /?" + tinyPairs(1000000) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string onePair = "GET /?a=" + std::string(999998, 'b') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(pairs.size(), onePair.size());
  long onePairGrowth = peakGrowth(onePair);
  EXPECT_LE(peakGrowth(pairs), onePairGrowth + static_cast<long>(2 * pairs.size()));
}
#endif

}  // namespace
