// Pool: MySQL connections over MariaDB Connector/C, shared by the whole process.
//
//   Result<std::unique_ptr<Pool>> pool = Pool::Open({.user = u, .password = p, .host = h, .database = d});
//   Error err = (*pool)->Ping();                                 // blocking: start-up only
//   Result<Rows> found = co_await (*pool)->Query("SELECT name FROM t WHERE id = ? AND kind = ?", 7, kind);
//   if (!found.Ok()) co_return found.Failure();
//   for (const auto& row : found->rows) use(row);
//
// Open makes no connection; a connection is opened when one is needed and none is idle. Query
// takes a connection, runs one prepared statement with the values bound (never spliced into the
// text), hands the connection back (at most 2 stay idle) and resumes the caller. It runs on the
// blocking-work pool, never on an event-loop thread. Connections speak TCP, character set utf8mb4
// (collation utf8mb4_general_ci), with no time-outs. A new connection looks the host up once (a failed
// lookup is "Unknown server host 'h' (reason)", never retried) and tries its addresses in turn, the
// one whose server failed last at the end; error texts name the host as configured. A query whose
// link broke, or whose server serves nothing now (a Galera node out of its primary component, or
// still joining), leaves its connection closed; one that failed otherwise gives it back. A query
// that cannot have had an effect (its link broke before it was executed, that server refused it, or
// it was rolled back as a deadlock's loser) runs once more on a new connection; one that may have had its effect is never sent again.
// Thread-safe. Error texts never hold the password.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/task/task.h"

typedef struct st_mysql MYSQL;

namespace platform::mysql {

struct Config {
  std::string user;
  std::string password;
  std::string host;
  std::string database;
  unsigned port = 3306;
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// What a statement that ran gives back.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // each value as text; null as none
  std::uint64_t affectedRows = 0;
  std::uint64_t insertId = 0;
};

class Pool {
 public:
  static Result<std::unique_ptr<Pool>> Open(Config config);
  ~Pool();

  // Takes a connection (opening one if none is idle), checks it and hands it back. Blocks.
  Error Ping();

  Task<Result<Rows>> Query(std::string sql, std::vector<Value> args);
  // The same with the values given in place: Query("SELECT ... WHERE id = ? AND name = ?", 7, name).
  // (g++ 12 cannot build a braced list of values inside a co_await; this form needs none.)
  template <class... Values>
  Task<Result<Rows>> Query(std::string sql, Values&&... values) {
    std::vector<Value> args;
    args.reserve(sizeof...(Values));
    (args.emplace_back(std::forward<Values>(values)), ...);
    return Query(std::move(sql), std::move(args));
  }

  static constexpr std::size_t kMaxIdle = 2;

 private:
  struct Link {
    MYSQL* connection;
    std::string address;  // the server's, as a numeric text
  };
  explicit Pool(Config config) : config_(std::move(config)) {}
  Result<Link> take();     // an idle connection, or a new one
  Result<Link> connect();  // a new one
  void giveBack(Link link);
  void drop(Link link);    // closes it, and its server is tried last from now on
  static void closed(MYSQL* connection);  // one that was open

  Config config_;
  std::mutex lock_;
  std::vector<Link> idle_;
  std::string avoid_;  // the address whose server failed last
};

}  // namespace platform::mysql
