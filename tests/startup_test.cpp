// Start-up of the real binary: settings, the database check and the listener.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "platform/task/task.h"
#include "tests/support/child.h"
#include "tests/support/process.h"

namespace {

using namespace testing_support;

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Start-up that fails before listening: one log line with `text`, then the crash report, exit 2.
void expectCrash(std::map<std::string, std::string> env, const std::string& text) {
  Process rota(BuiltProgram("rota"), env);
  auto status = rota.Wait();
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 2);
  std::string err = rota.Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("^" + kStamp + "(.*)\npanic: (.*)\n\n 0# "))) << err;
  EXPECT_EQ(m[1], text);
  EXPECT_EQ(m[2], text);
  EXPECT_FALSE(PortOpen(8081));
  if (!env["DB_PASSWORD"].empty()) {
    EXPECT_EQ(err.find(env["DB_PASSWORD"]), std::string::npos) << "the password leaked";
  }
}

TEST(Startup, MissingSettingNamesIt) {
  for (const char* name : {"DB_USER", "DB_PASSWORD", "DB_HOST", "DB_NAME", "AUTH_HOST"}) {
    auto env = ServiceEnvironment();
    env[name] = "";
    expectCrash(env, std::string("missing setting ") + name);
    env.erase(name);
    expectCrash(env, std::string("missing setting ") + name);
  }
  // Every missing one at once, in the table's order, whether unset or empty.
  auto env = ServiceEnvironment();
  env.erase("DB_HOST");
  env["DB_USER"] = "";
  expectCrash(env, "missing setting DB_USER, DB_HOST");
  expectCrash({}, "missing setting DB_USER, DB_PASSWORD, DB_HOST, DB_NAME, AUTH_HOST");
}

TEST(Startup, DatabaseFailuresCrashWithTheClientsText) {
  auto down = ServiceEnvironment();
  down["DB_HOST"] = "127.0.0.2";  // nothing listens there
  expectCrash(down, "Can't connect to server on '127.0.0.2' (115)");

  auto wrong = ServiceEnvironment();
  wrong["DB_PASSWORD"] = "wrong-secret-9931";
  expectCrash(wrong, "Access denied for user '" + wrong["DB_USER"] + "'@'127.0.0.1' (using password: YES)");

  auto unknown = ServiceEnvironment();
  unknown["DB_NAME"] = "no_such_db";
  expectCrash(unknown, "Unknown database 'no_such_db'");
}

#if defined(__linux__)  // a private mount namespace gives the service its own name-lookup files
// Runs in a process of its own, whose resolver asks a name server that is not there (every lookup of
// a name outside the hosts file fails at once, as a temporary failure) and whose hosts file names
// a host with no database behind it and one whose first address has none.
void databaseHostsByName() {
  std::string why;
  const std::string hosts = "127.0.0.1 localhost\n127.0.0.2 db.down\n::1 db.second\n127.0.0.1 db.second\n";
  if (!UsePrivateNameFiles("nameserver 127.0.0.1\noptions attempts:1\n", hosts, why)) SkipChild(why);
  ChildFailures failures;
  // One lookup, not the client library's half a minute of retries; Wait's deadline catches those.
  auto unresolved = ServiceEnvironment();
  unresolved["DB_HOST"] = "db.test";
  expectCrash(unresolved, "Unknown server host 'db.test' (Temporary failure in name resolution)");

  // The service connects to the address but names the host as it was given.
  auto down = ServiceEnvironment();
  down["DB_HOST"] = "db.down";
  expectCrash(down, "Can't connect to server on 'db.down' (115)");

  // An address that does not answer hands over to the next one.
  auto second = ServiceEnvironment();
  second["DB_HOST"] = "db.second";
  {
    Process rota(BuiltProgram("rota"), second);
    EXPECT_TRUE(WaitForPort(8081, rota)) << rota.Stderr();
  }
  failures.Exit();
}

TEST(Startup, DatabaseHostsAreLookedUpOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(databaseHostsByName(), ::testing::ExitedWithCode(0), "");
}
#endif

// A program that runs `command` (a shell line ending in the program to run) in place of itself,
// so the child Process starts keeps its pid: a limit set by prlimit, a stream closed by the shell.
std::string launcher(const std::string& command) {
  static int counter = 0;
  std::string path = "/tmp/rota-launch-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  std::ofstream(path) << "#!/bin/sh\nexec " << command << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return path;
}

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

int openDescriptors(pid_t pid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Whether a request gets a 200 within a few seconds, asked again until then: what the service held
// (memory waiting for its decay, descriptors of clients just gone) comes back in about a second.
bool answersAgain() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    Connection c;
    c.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    if (c.Ok() && c.Readable(std::chrono::seconds(1)) && ParseReply(c.ReadReply()).statusLine == "HTTP/1.1 200 OK")
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Too few threads or too little address space to start: one log line naming what could not be
// made, status 2, the port never opened; never an abort.
TEST(Startup, TooFewResourcesToStartFailCleanly) {
  if (underSanitizer()) GTEST_SKIP() << "sanitizers reserve address space and threads of their own";
  if (geteuid() != 0) GTEST_SKIP() << "the thread limit needs a user of its own (setpriv), which needs root";
  // The thread limit counts every thread of the user: one no other process runs as.
  const std::string user = std::to_string(60000 + getpid() % 5000);
  // Fewer threads than the loops alone need, whatever the number of cores; too little address space
  // for the loops' arenas and stacks.
  const std::string threads = "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups prlimit --nproc=";
  struct Case {
    std::string name;
    std::string limit;
  } cases[] = {
      {"4 threads", threads + "4"},
      {"as many threads as cores", threads + std::to_string(platform::task::Cores())},
      {"32 MiB of address space", "prlimit --as=" + std::to_string(32 << 20)},
  };
  for (const Case& c : cases) {
    Process rota(launcher(c.limit + " " + BuiltProgram("rota")), ServiceEnvironment());
    auto status = rota.Wait();
    ASSERT_TRUE(status) << c.name << ": still running";
    EXPECT_EQ(*status, 2) << c.name << ": " << rota.Stderr();
    // One line of ours; jemalloc may say first, in its own words, that a thread of its failed.
    EXPECT_TRUE(std::regex_match(rota.Stderr(), std::regex("^(<jemalloc>: [^\n]*\n)*" + kStamp + "start-up: [^\n]+\n")))
        << c.name << ": " << rota.Stderr();
    EXPECT_FALSE(PortOpen(8081)) << c.name;
  }
}

// Event loops whose reactors cannot be made (an epoll with its eventfd and timerfd per loop, or a
// kqueue, with the signal pipe besides): start-up fails there, before the database, rather than in
// the first connection. Started with the standard three descriptors
// alone, and room for two more: one for the loader, then at most two of the reactors' own.
TEST(Startup, LoopsWithoutTheirReactorsFailStartUp) {
  if (underSanitizer()) GTEST_SKIP() << "the sanitizers open descriptors of their own";
  Process rota(launcher("3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- prlimit --nofile=5 " + BuiltProgram("rota")),
               ServiceEnvironment());
  auto status = rota.Wait();
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 2) << rota.Stderr();
  EXPECT_TRUE(std::regex_match(rota.Stderr(), std::regex("^" + kStamp + "start-up: event loop: [^\n]+\n"))) << rota.Stderr();
  EXPECT_FALSE(PortOpen(8081));
}

// Address space that runs out while serving: 200 clients each sending a 1 MiB head. The
// connections that find no memory close; the process lives, and serves again once they are gone.
TEST(Startup, MemoryRunningOutEndsOnlyConnections) {
  if (underSanitizer()) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
  Process rota(launcher("prlimit --as=" + std::to_string(256 << 20) + " " + BuiltProgram("rota")),
               ServiceEnvironment());
  ASSERT_TRUE(WaitForPort(8081, rota)) << rota.Stderr();
  const std::string head = "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000000, 'a') + "\r\n\r\n";
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i)
    clients.emplace_back([&head] {
      Connection c;
      c.Send(head);
      c.ReadReply();
    });
  for (std::thread& client : clients) client.join();
  EXPECT_FALSE(rota.Wait(std::chrono::milliseconds(0))) << "the service ended: " << rota.Stderr();
  EXPECT_TRUE(answersAgain()) << rota.Stderr();
  rota.Stop();
  EXPECT_EQ(rota.Wait(), 0) << rota.Stderr();
}

// Descriptors running out while many clients connect: accepts wait (the back-off), the process
// lives, and it serves again once the clients have gone.
TEST(Startup, DescriptorsRunningOutEndOnlyConnections) {
  int needed = 0;
  {
    Process probe(BuiltProgram("rota"), ServiceEnvironment());
    ASSERT_TRUE(WaitForPort(8081, probe)) << probe.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    needed = openDescriptors(probe.Pid());
  }
  // Room for a few connections beyond what the idle service holds.
  Process rota(BuiltProgram("rota"), ServiceEnvironment(), needed + 6);
  ASSERT_TRUE(WaitForPort(8081, rota)) << rota.Stderr();
  {
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 80; ++i) {
      clients.push_back(std::make_unique<Connection>());
      clients.back()->Send("GET /many HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(rota.Wait(std::chrono::milliseconds(0))) << "the service ended: " << rota.Stderr();
  }
  EXPECT_TRUE(answersAgain()) << rota.Stderr();
  rota.Stop();
  EXPECT_EQ(rota.Wait(), 0) << rota.Stderr();
  EXPECT_EQ(SanitizerReports(rota.Stderr()), "") << rota.Stderr();
}

// Started with standard output or error closed: the descriptor is not taken by a socket (the
// database connection would get the lines), and the example's health check, which queries the
// database, answers.
TEST(Startup, ClosedStandardStreamsAreNeverReused) {
  for (const char* closing : {">&-", "2>&-", "<&- >&- 2>&-"}) {
    Process orders(launcher(BuiltProgram("examples/orders/orders") + " " + closing), ServiceEnvironment());
    ASSERT_TRUE(WaitForPort(8081, orders)) << closing;
    for (int fd = 0; fd <= 2; ++fd) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink("/proc/" + std::to_string(orders.Pid()) + "/fd/" + std::to_string(fd), ec);
      EXPECT_EQ(target.string().rfind("socket:", 0), std::string::npos) << closing << ": descriptor " << fd << " is " << target;
    }
    // A log line to the closed stream, then the database's connection is checked.
    Exchange("POST /orders HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    for (int i = 0; i < 3; ++i) {
      Reply health = Exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(health.statusLine, "HTTP/1.1 200 OK") << closing;
      EXPECT_EQ(health.body, R"({"database":"ok"})") << closing;
    }
  }
}

// Whether process `pid` runs `exe` and its main thread holds SIGTERM (the blocked mask in its status).
bool holdsSigterm(pid_t pid, const std::string& exe) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (std::filesystem::read_symlink(proc + "/exe", ec).string() != exe) return false;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

// A SIGTERM at any moment of start-up ends the process the documented way: before serving, the
// line "stopped by SIGTERM before serving" and status 0; once serving, the drain (status 0).
TEST(Startup, EarlySigtermEndsTheDocumentedWay) {
  const std::string program = BuiltProgram("rota");
  const std::string exe = std::filesystem::canonical(program).string();
  for (int delay : {20, 40, 60, 80, 100, 150, 250}) {
    Process rota(program, ServiceEnvironment());
    // From main's first line, which holds SIGTERM before anything else: until then the program is
    // being loaded (far longer under the sanitizers), and the default action is all there is.
    for (int i = 0; i < 20000 && !holdsSigterm(rota.Pid(), exe); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill(rota.Pid(), SIGTERM);
    auto status = rota.Wait();
    ASSERT_TRUE(status) << delay << " ms: still running";
    EXPECT_EQ(*status, 0) << delay << " ms";
    std::string err = rota.Stderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("^" + kStamp + "stopped by SIGTERM before serving\n")) ||
                std::regex_match(err, std::regex("^" + kStamp + "http: draining 0 connections\n" + kStamp + "http: drained\n")))
        << delay << " ms: " << err;
  }
}

TEST(Startup, ListensOnceTheDatabaseAnswersAndFailsOnATakenPort) {
  Process first(BuiltProgram("rota"), ServiceEnvironment());
  ASSERT_TRUE(WaitForPort(8081, first)) << first.Stderr();
  Reply reply = Exchange("GET /anything HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");

  Process second(BuiltProgram("rota"), ServiceEnvironment());
  auto status = second.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string err = second.Stderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("^" + kStamp + "listen tcp :8081: bind: Address already in use\n")))
      << err;
  EXPECT_TRUE(first.Stderr().empty()) << first.Stderr();
}

}  // namespace
