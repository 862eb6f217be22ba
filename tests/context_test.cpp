// The request context from outside: many keep-alive clients at once, mixed methods, each request's
// handler waiting in one of the ways a controller can wait. Every reply must be its own.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tests/support/clients.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

namespace {

using namespace testing_support;

// An outbound peer that answers after the number of milliseconds its path names.
std::string answerLate(const Received& request) {
  std::size_t start = request.head.find(' ') + 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(request.head.c_str() + start)));
  return ReplyWith(200, "ok");
}

class Context : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer = std::make_unique<Peer>(answerLate);
    server = StartTestServer("main", {{"ROTA_TEST_PEER", peer->HostPort()}});
  }
  static void TearDownTestSuite() {
    server.reset();
    peer.reset();
  }

  static std::unique_ptr<Peer> peer;
  static std::unique_ptr<Process> server;
};
std::unique_ptr<Peer> Context::peer;
std::unique_ptr<Process> Context::server;

TEST_F(Context, EveryWaitComesBackToItsOwnRequest) {
  const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"};
  // A plain Asio timer, the platform's timer, a blocking job, an outbound call.
  const char* waits[] = {"timer", "sleep", "blocking", "call"};
  constexpr int kRounds = 8;
  auto failures = EachClient(64, [&](int i, Connection& connection) -> std::string {
    std::string method = methods[i % 7];
    for (int round = 0; round < kRounds; ++round) {
      std::string wait = waits[(i + round) % 4];
      std::string path = "/wait/" + wait + "/" + std::to_string((i * 7 + round * 13) % 20) + "/" +
                         std::to_string(i) + "-" + std::to_string(round);
      connection.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
      Reply reply = ParseReply(connection.ReadReply());
      // A blocking job sees the context too, on the blocking pool's thread.
      std::string seen = wait == "blocking" ? method + method : method;
      std::string expected = R"({"method":")" + method + R"(","path":")" + path + R"(","seen":")" + seen + R"("})";
      if (reply.body != expected) return reply.raw + " expected " + expected;  // later replies are out of step
    }
    return "";
  });
  EXPECT_EQ(server->Wait(std::chrono::milliseconds(0)), std::nullopt) << "the server ended: " << server->Stderr();
  int wrong = 0;
  for (const std::string& failure : failures) wrong += !failure.empty();
  EXPECT_EQ(wrong, 0) << server->Stderr();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(server->Stderr().find("superfluous"), std::string::npos) << server->Stderr();
}

}  // namespace
