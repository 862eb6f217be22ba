#include "src/lib/auth/auth.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/settings/settings.h"
#include "tests/support/capture.h"
#include "tests/support/gzip.h"
#include "tests/support/peer.h"
#include "tests/support/request.h"
#include "tests/support/run.h"

namespace auth {
namespace {

using namespace testing_support;

// The record's keys are the identity service's; the decoder's rules have tests of their own.
TEST(UserData, TakesTheIdentityServicesKeys) {
  platform::Result<UserData> user = platform::json::Decode<UserData>(
      R"({"id_user":"7","email":"a@b","name":"Ana","username":"ana","token":"t","url_token":"u","avatar":"v",)"
      R"("language":"pt","errors":[{"type":"x","parameter":"p","message":"m"}]})");
  ASSERT_TRUE(user.Ok()) << user.Failure().Text();
  EXPECT_EQ(user->UserId, "7");
  EXPECT_EQ(user->Email, "a@b");
  EXPECT_EQ(user->Name, "Ana");
  EXPECT_EQ(user->Username, "ana");
  EXPECT_EQ(user->Token, "t");
  EXPECT_EQ(user->UrlToken, "u");
  EXPECT_EQ(user->Avatar, "v");
  EXPECT_EQ(user->Language, "pt");
  ASSERT_EQ(user->Errors.size(), 1u);
  EXPECT_EQ(user->Errors[0].Type, "x");
  EXPECT_EQ(user->Errors[0].Parameter, "p");
  EXPECT_EQ(user->Errors[0].Message, "m");
}

class GetUserTest : public ::testing::Test {
 protected:
  void useAuthHost(const std::string& host) {
    for (const char* name : {"DB_USER", "DB_PASSWORD", "DB_HOST", "DB_NAME"}) setenv(name, "x", 1);
    setenv("AUTH_HOST", host.c_str(), 1);
    platform::settings::Load();
  }

  // Looks up a caller whose request carries `headers` and returns the record and found flag.
  std::pair<std::optional<UserData>, bool> lookUp(platform::http::Headers headers) {
    platform::http::Request r = GetRequest("/", std::move(headers));
    return RunTask(GetUser(r));
  }
  static platform::http::Headers withAuth(const std::string& token) {
    platform::http::Headers h;
    h.Add("auth", token);
    return h;
  }
};

TEST_F(GetUserTest, DecodesTheReplyWhateverItsStatus) {
  std::string sixInterim;
  for (int i = 0; i < 6; ++i) sixInterim += "HTTP/1.1 100 Continue\r\n\r\n";
  std::map<std::string, std::string> bodies = {
      {"empty-object", ReplyWith(200, "{}")},
      {"null", ReplyWith(200, "null")},
      {"status-500", ReplyWith(500, R"({"id_user":"9","name":"Zé"})")},
      {"no-errors", ReplyWith(200, R"({"id_user":"1","errors":[]})")},
      {"one-error", ReplyWith(200, R"({"id_user":"1","errors":[{"type":"x","parameter":"p","message":"m"}]})")},
      {"null-error", ReplyWith(200, R"({"errors":[null]})")},
      {"number", ReplyWith(200, R"({"id_user":7})")},
      {"empty", ReplyWith(200, "")},
      {"html", ReplyWith(502, "<html><body>Bad gateway</body></html>")},
      {"trailing", ReplyWith(200, R"({"id_user":"1"}{"id_user":"2"})")},
      {"gzip", ReplyWith(200, Gzip(R"({"id_user":"g"})"), "Content-Encoding: gzip\r\n")},
      {"cut", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"id_user\":"},
      // A record that would decode, but whose blanks after it inflate past the body bound.
      {"too-large",
       ReplyWith(200, Gzip(R"({"id_user":"big"})" + std::string(platform::http::client::kMaxReplyBody, ' ')),
                 "Content-Encoding: gzip\r\n")},
      {"informational", sixInterim + ReplyWith(200, R"({"id_user":"1"})")},
  };
  Peer identity([&](const Received& r) {
    std::smatch m;
    std::regex_search(r.head, m, std::regex("\r\nAuth: ([^\r]*)\r\n"));
    return bodies[m[1]];
  });
  useAuthHost(identity.HostPort());
  struct Case {
    std::string token;
    bool found;
    std::string id;
    std::size_t logged;
    std::string message = "";  // of every line logged, when given
  } cases[] = {
      {"empty-object", true, "", 0}, {"null", true, "", 0},   {"status-500", true, "9", 0}, {"no-errors", true, "1", 0},
      {"one-error", false, "", 0},   {"null-error", false, "", 0}, {"number", false, "", 1}, {"empty", false, "", 1},
      {"html", false, "", 1},        {"trailing", false, "", 1}, {"gzip", true, "g", 0},    {"cut", false, "", 1},
      {"too-large", false, "", 1, "http: response body too large"},
      {"informational", false, "", 2,
       "Post http://" + identity.HostPort() + "/api/sign/user_data: http: too many 1xx informational responses"},
  };
  for (const Case& c : cases) {
    std::pair<std::optional<UserData>, bool> result;
    std::string log = CaptureStderr([&] { result = lookUp(withAuth(c.token)); });
    EXPECT_EQ(result.second, c.found) << c.token;
    EXPECT_EQ(result.first.has_value(), c.found) << c.token;
    if (result.first) {
      EXPECT_EQ(result.first->UserId, c.id) << c.token;
    }
    std::vector<std::string> lines = LogLines(log);
    EXPECT_EQ(lines.size(), c.logged) << c.token << ": " << log;
    if (!c.message.empty()) {
      for (const std::string& line : lines) EXPECT_EQ(line, c.message) << c.token;
    }
  }
}

TEST_F(GetUserTest, ForwardsOnlyTheFirstTokenAndNothingWithoutOne) {
  Peer identity([](const Received&) { return ReplyWith(200, R"({"id_user":"1"})"); });
  useAuthHost(identity.HostPort());
  platform::http::Headers two;
  two.Add("AUTH", "first");
  two.Add("Auth", "second");
  EXPECT_TRUE(lookUp(two).second);
  ASSERT_EQ(identity.Requests().size(), 1u);
  EXPECT_EQ(identity.Requests()[0].head,
            "POST /api/sign/user_data HTTP/1.1\r\nHost: " + identity.HostPort() +
                "\r\nUser-Agent: rota-http-client/1.0\r\nContent-Length: 0\r\nAuth: first\r\nAccept-Encoding: gzip\r\n\r\n");

  std::string log = CaptureStderr([&] {
    EXPECT_FALSE(lookUp({}).second);
    EXPECT_FALSE(lookUp(withAuth("")).second);
  });
  EXPECT_EQ(log, "");
  EXPECT_EQ(identity.Requests().size(), 1u);
}

TEST_F(GetUserTest, AnUnreachableServiceLogsTheSameLineTwice) {
  int port;
  {
    Peer gone([](const Received&) { return std::string(); });
    port = gone.Port();
  }
  useAuthHost("127.0.0.1:" + std::to_string(port));
  std::string log = CaptureStderr([&] { EXPECT_FALSE(lookUp(withAuth("t")).second); });
  std::vector<std::string> messages = LogLines(log);
  ASSERT_EQ(messages.size(), 2u) << log;
  EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"(Post http://127.0.0.1:\d+/api/sign/user_data: dial tcp .*)")))
      << log;
  EXPECT_EQ(messages[0], messages[1]);

  useAuthHost("bad host");
  std::string buildLog = CaptureStderr([&] { EXPECT_FALSE(lookUp(withAuth("t")).second); });
  EXPECT_EQ(LogLines(buildLog).size(), 1u) << buildLog;
}

// Each AUTH_HOST names the live service's port with something after it that a lenient parser
// skips: the lookup fails with one log line, and nothing reaches the service.
TEST_F(GetUserTest, AnAuthHostThatMakesNoAddressIsLoggedOnceAndNothingIsSent) {
  Peer identity([](const Received&) { return ReplyWith(200, R"({"id_user":"1"})"); });
  const std::string port = std::to_string(identity.Port());
  struct Case {
    std::string authHost;
    std::string cause;
  } cases[] = {
      {"127.0.0.1:abc", "invalid port \":abc\" after host"},
      {"127.0.0.1:-1", "invalid port \":-1\" after host"},
      {"127.0.0.1:" + port + "x", "invalid port \":" + port + "x\" after host"},
      {"127.0.0.1:" + port + ":1", "invalid port \":" + port + ":1\" after host"},
      {"127.0.0.1:99999", "invalid port \":99999\" after host"},
      {"[::1", "missing ']' in host"},
  };
  for (const Case& c : cases) {
    useAuthHost(c.authHost);
    std::pair<std::optional<UserData>, bool> result;
    std::string log = CaptureStderr([&] { result = lookUp(withAuth("t")); });
    EXPECT_FALSE(result.second) << c.authHost;
    std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, line)) << c.authHost << ": " << log;
    EXPECT_EQ(m[1], "parse \"http://" + c.authHost + "/api/sign/user_data\": " + c.cause);
  }
  EXPECT_EQ(identity.Connections(), 0);

  useAuthHost(identity.HostPort());
  EXPECT_TRUE(lookUp(withAuth("t")).second);
}

}  // namespace
}  // namespace auth
