// Host name lookups for outbound calls: one stuck at a silent name server holds up only its own call.
#include "platform/http/lookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/lib/curl/curl.h"
#include "tests/support/child.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/run.h"

namespace platform::http {
namespace {

using namespace testing_support;

#if defined(__linux__)  // a private mount namespace gives the test its own resolver settings
// Calls whose host names are stuck at a silent name server (more of them than a fixed pool of lookup
// threads would have had) must not hold up calls to other hosts. Runs in a process of its own, whose
// resolver settings point at a loopback server that never answers.
void callsPastAStuckLookup() {
  std::string why;
  if (!UsePrivateNameFiles("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", ReadFile("/etc/hosts"), why))
    SkipChild("the resolver's settings cannot be replaced here (" + why + ")");
  int nameServer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(nameServer, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    SkipChild("127.0.0.1:53 is taken here (" + std::string(std::strerror(errno)) + ")");
  ChildFailures failures;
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
  std::vector<curl::Request> stuckCalls;
  for (std::size_t i = 0; i < kStuck; ++i) stuckCalls.push_back({"http://stuck" + std::to_string(i) + ".test/", "GET"});
  std::vector<std::future<std::pair<std::string, Error>>> stuck;
  for (const curl::Request& r : stuckCalls)
    stuck.push_back(boost::asio::co_spawn(task::Loop(), curl::Curl(r), boost::asio::use_future));
  // Every stuck lookup is under way at once, none waiting for another to give up.
  for (int i = 0; i < 500 && askedFor() < kStuck; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::size_t underWay = askedFor();
  if (underWay == 0) SkipChild("host names are not looked up through the name server here");
  EXPECT_EQ(underWay, kStuck) << "lookups under way";
  auto [body, err] = RunTask(curl::Curl({"http://localhost:" + std::to_string(peer.Port()) + "/", "GET"}));
  EXPECT_EQ(body, "here") << err.Text();
  std::size_t pending = 0;
  for (auto& call : stuck) pending += call.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  EXPECT_EQ(pending, kStuck) << "stuck calls pending";
  failures.Exit();  // the stuck calls and the name server's thread still use what is here
}

TEST(Lookup, AStuckLookupHoldsUpOnlyItsOwnCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(callsPastAStuckLookup(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace platform::http
