#include "platform/mysql/pool.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/child.h"
#include "tests/support/process.h"
#include "tests/support/relay.h"
#include "tests/support/run.h"

namespace platform::mysql {
namespace {

using testing_support::ChildFailures;
using testing_support::RunTask;
using testing_support::Setting;
using testing_support::SkipChild;
using testing_support::UsePrivateNameFiles;

Config testConfig() {
  return {.user = Setting("TEST_DB_USER"),
          .password = Setting("TEST_DB_PASSWORD"),
          .host = "localhost",  // still TCP: the pool never takes the Unix socket
          .database = Setting("TEST_DB_NAME")};
}

// Open makes no connection, so it fails only without the client library.
std::unique_ptr<Pool> opened(Config config) {
  Result<std::unique_ptr<Pool>> pool = Pool::Open(std::move(config));
  EXPECT_TRUE(pool.Ok()) << pool.Failure().Text();
  return pool.Ok() ? std::move(*pool) : nullptr;
}

// A pool whose server is reached at `host` (a relay the test can cut) rather than directly.
std::unique_ptr<Pool> openedThrough(const std::string& host) {
  Config through = testConfig();
  through.host = host;
  return opened(std::move(through));
}

TEST(Pool, OpenMakesNoConnectionAndPingVerifies) {
  Config unreachable = testConfig();
  unreachable.host = "127.0.0.2";
  std::unique_ptr<Pool> pool = opened(unreachable);
  ASSERT_TRUE(pool);
  Error ping = pool->Ping();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping.Text(), "Can't connect to server on '127.0.0.2' (115)");

  EXPECT_FALSE(opened(testConfig())->Ping());
}

TEST(Pool, LoginFailuresNameTheCauseButNeverThePassword) {
  Config wrong = testConfig();
  wrong.password = "not-the-password-4711";
  std::unique_ptr<Pool> pool = opened(wrong);
  Error ping = pool->Ping();
  ASSERT_TRUE(ping);
  EXPECT_NE(ping.Text().find("Access denied for user 'app'"), std::string::npos) << ping.Text();
  EXPECT_EQ(ping.Text().find("4711"), std::string::npos);

  Config unknown = testConfig();
  unknown.database = "nowhere";
  Error missing = opened(unknown)->Ping();
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Text().find("nowhere"), std::string::npos) << missing.Text();
}

// The form a handler writes: the values given in place, inside a coroutine of its own.
Task<Result<Rows>> scoreOf(Pool& pool, std::string name) {
  co_return co_await pool.Query("SELECT score + ? FROM pool_test WHERE name = ?", 1, name);
}

TEST(Pool, BoundValuesNeverChangeTheStatement) {
  std::unique_ptr<Pool> pool = opened(testConfig());
  auto run = [&](std::string sql, std::vector<Value> args = {}) {
    Result<Rows> r = RunTask(pool->Query(std::move(sql), std::move(args)));
    EXPECT_TRUE(r.Ok()) << r.Failure().Text();
    return r.Ok() ? std::move(*r) : Rows{};
  };
  run("DROP TABLE IF EXISTS pool_test");
  run("CREATE TABLE pool_test (id BIGINT PRIMARY KEY AUTO_INCREMENT, name TEXT, score DOUBLE, note TEXT)");
  const std::string hostile = "x'); DROP TABLE pool_test; --";
  Rows inserted = run("INSERT INTO pool_test (name, score, note) VALUES (?, ?, ?)",
                        {Value(hostile), Value(2.5), Value(nullptr)});
  EXPECT_EQ(inserted.affectedRows, 1u);
  EXPECT_EQ(inserted.insertId, 1u);
  const std::string longText(1000, 'y');
  run("INSERT INTO pool_test (name, score, note) VALUES (?, ?, ?)", {Value(longText), Value(std::int64_t{7}), Value("ção")});

  Rows rows = run("SELECT name, score, note FROM pool_test ORDER BY id");
  ASSERT_EQ(rows.columns, (std::vector<std::string>{"name", "score", "note"}));
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0][0], hostile);
  EXPECT_EQ(rows.rows[0][1], "2.5");
  EXPECT_FALSE(rows.rows[0][2].has_value());
  EXPECT_EQ(rows.rows[1][0], longText);
  EXPECT_EQ(rows.rows[1][2], "ção");

  Result<Rows> score = RunTask(scoreOf(*pool, hostile));
  ASSERT_TRUE(score.Ok()) << score.Failure().Text();
  ASSERT_EQ(score->rows.size(), 1u);
  EXPECT_EQ(score->rows[0][0], "3.5");

  Result<Rows> bad = RunTask(pool->Query("SELECT * FROM no_such_table", {}));
  ASSERT_FALSE(bad.Ok());
  EXPECT_NE(bad.Failure().Text().find("no_such_table"), std::string::npos) << bad.Failure().Text();
  Result<Rows> count = RunTask(pool->Query("SELECT ?", {}));
  ASSERT_FALSE(count.Ok());
  EXPECT_EQ(count.Failure().Text(), "sql: expected 1 arguments, got 0");
  // The pool is still usable after statement errors.
  EXPECT_EQ(run("SELECT COUNT(*) FROM pool_test").rows[0][0], "2");
}

TEST(Pool, SpeaksAllOfUnicode) {
  std::unique_ptr<Pool> pool = opened(testConfig());
  Result<Rows> set = RunTask(pool->Query("SELECT @@character_set_connection, @@collation_connection", {}));
  ASSERT_TRUE(set.Ok()) << set.Failure().Text();
  EXPECT_EQ(set->rows[0], (std::vector<std::optional<std::string>>{"utf8mb4", "utf8mb4_general_ci"}));
  // Past U+FFFF, where "utf8" (three bytes at most) would turn the value into "?".
  const std::string text = "日本 \xF0\x9F\x8D\xA3";
  Result<Rows> echoed = RunTask(pool->Query("SELECT ?, CHAR_LENGTH(?)", {Value(text), Value(text)}));
  ASSERT_TRUE(echoed.Ok()) << echoed.Failure().Text();
  EXPECT_EQ(echoed->rows[0], (std::vector<std::optional<std::string>>{text, "4"}));
}

TEST(Pool, ServesConcurrentQueriesAndKeepsFewIdle) {
  std::unique_ptr<Pool> pool = opened(testConfig());
  boost::asio::io_context loop;
  std::vector<std::future<Result<Rows>>> results;
  for (int i = 0; i < 16; ++i)
    results.push_back(boost::asio::co_spawn(loop, pool->Query("SELECT SLEEP(0.05), ?", {Value(std::int64_t{i})}),
                                            boost::asio::use_future));
  loop.run();
  for (int i = 0; i < 16; ++i) {
    Result<Rows> r = results[static_cast<size_t>(i)].get();
    ASSERT_TRUE(r.Ok()) << r.Failure().Text();
    EXPECT_EQ(r->rows[0][1], std::to_string(i));
  }
}

TEST(Pool, DropsConnectionsWhoseLinkBrokeAndRecovers) {
  testing_support::Relay relay("127.0.0.3", 3306, 3306);
  std::unique_ptr<Pool> pool = openedThrough("127.0.0.3");
  ASSERT_TRUE(RunTask(pool->Query("SELECT 1", {})).Ok());  // one connection, now idle

  relay.Cut();
  EXPECT_FALSE(RunTask(pool->Query("SELECT 1", {})).Ok());
  relay.Restore();
  Result<Rows> back = RunTask(pool->Query("SELECT 1", {}));
  EXPECT_TRUE(back.Ok()) << back.Failure().Text();
  EXPECT_EQ(relay.Carried(), 2);  // the broken connection was dropped, not handed out again
}

TEST(Pool, SendsAStatementThatNeverRanAgainOnANewConnection) {
  testing_support::Relay relay("127.0.0.3", 3306, 3306);
  std::unique_ptr<Pool> pool = openedThrough("127.0.0.3");
  ASSERT_TRUE(RunTask(pool->Query("SELECT 1", {})).Ok());  // one connection, now idle

  // The idle connection dies (its server went away) while a new one could be made: the statement
  // fails on it before it runs, so it goes to a new connection and the caller sees no failure.
  relay.Cut();
  relay.Restore();
  Result<Rows> again = RunTask(pool->Query("SELECT 2", {}));
  ASSERT_TRUE(again.Ok()) << again.Failure().Text();
  EXPECT_EQ(again->rows[0][0], "2");
  EXPECT_EQ(relay.Carried(), 2);
}

#if defined(__linux__)  // a private mount namespace gives the test a hosts file of its own
// A server on [::1]:3306 that takes each connection and closes it without a byte of greeting, as a
// cluster node does while it starts or joins: the client sees the connection lost at the handshake.
// (One that held the connection open in silence would hold the connect as long: the pool sets no
// time-outs.)
class Ungreeting {
 public:
  Ungreeting() {
    listener_ = socket(AF_INET6, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    at.sin6_port = htons(3306);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(listener_, 16) == 0;
    acceptor_ = std::thread([this] {
      while (listening_ && !stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int taken = accept(listener_, nullptr, nullptr);
        if (taken < 0) continue;
        ++taken_;
        close(taken);
      }
    });
  }
  ~Ungreeting() {
    stopping_ = true;
    acceptor_.join();
    close(listener_);
  }
  bool Listening() const { return listening_; }
  int Taken() const { return taken_; }

 private:
  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> taken_{0};
  std::thread acceptor_;
};

// Runs in a process of its own, whose hosts file names a host whose first address is a server that
// never greets and whose second is the test database.
void pastAServerThatNeverGreets() {
  std::string why;
  const std::string hosts = "127.0.0.1 localhost\n::1 db.joining\n127.0.0.1 db.joining\n";
  if (!UsePrivateNameFiles("nameserver 127.0.0.1\noptions attempts:1\n", hosts, why)) SkipChild(why);
  ChildFailures failures;
  Ungreeting joining;
  if (!joining.Listening()) SkipChild("[::1]:3306 is taken or there is no IPv6 loopback here");
  std::unique_ptr<Pool> pool = openedThrough("db.joining");

  // The first connection meets the silent server, then is made to the next address.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);  // it does not hang
  Result<Rows> first = RunTask(pool->Query("SELECT 1", {}));
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(first.Ok()) << first.Failure().Text();
  EXPECT_EQ(joining.Taken(), 1);
  if (!first.Ok()) failures.Exit();

  // More connections than the idle one: each is made to the server that answered, the silent one last.
  boost::asio::io_context loop;
  std::vector<std::future<Result<Rows>>> results;
  for (int i = 0; i < 4; ++i)
    results.push_back(boost::asio::co_spawn(loop, pool->Query("SELECT SLEEP(0.1), ?", {Value(std::int64_t{i})}),
                                            boost::asio::use_future));
  loop.run();
  for (auto& result : results) {
    Result<Rows> r = result.get();
    EXPECT_TRUE(r.Ok()) << r.Failure().Text();
  }
  EXPECT_EQ(joining.Taken(), 1);
  failures.Exit();
}

TEST(Pool, PassesOverAServerThatNeverGreetsAndTriesItLast) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(pastAServerThatNeverGreets(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace platform::mysql
