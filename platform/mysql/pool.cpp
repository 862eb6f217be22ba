#include "platform/mysql/pool.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/metrics/metrics.h"

namespace platform::mysql {
namespace {

struct Statement {
  MYSQL_STMT* handle;
  ~Statement() {
    if (handle != nullptr) mysql_stmt_close(handle);
  }
};

// Where a statement failed: up to its execution the server did nothing with it.
enum class Stage { BeforeExecution, Execution };

// What running one statement gave, and what its failure says of the connection and the server.
struct Ran {
  Result<Rows> rows;
  bool linkBroke = false;   // the client numbers those 2000 and up: the connection is not kept
  bool notServing = false;  // refused by a server that serves nothing now (a cluster node out of its
                            // primary component, or still joining): the connection is not kept either
  bool again = false;       // it cannot have had an effect, so it may be sent to another connection
};

Ran failed(const char* text, unsigned number, Stage stage) {
  Ran ran{Result<Rows>(Error(text))};
  ran.linkBroke = number >= 2000;
  ran.notServing = number == ER_UNKNOWN_COM_ERROR;  // "WSREP has not yet prepared node for application use"
  // A deadlock rolled the statement back whole (each runs in a transaction of its own): a Galera node
  // reports a write that lost to another node's that way.
  ran.again = ran.notServing || number == ER_LOCK_DEADLOCK || (ran.linkBroke && stage == Stage::BeforeExecution);
  return ran;
}

// A statement's errors are its own, not the connection's, so a broken link shows only here.
Ran statementFailed(MYSQL_STMT* stmt, Stage stage) {
  return failed(mysql_stmt_error(stmt), mysql_stmt_errno(stmt), stage);
}

// The addresses `host` stands for, as numeric texts, from one lookup. Left to itself the client
// library retries a temporary lookup failure 25 times (half a minute); we make one attempt.
Result<std::vector<std::string>> lookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    std::string reason = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
    return Error("Unknown server host '" + host + "' (" + reason + ")");
  }
  std::vector<std::string> addresses;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  if (addresses.empty()) return Error("Unknown server host '" + host + "' (no address)");
  return addresses;
}

// A failed connect names the address it was handed; the operator knows the host by the name they
// gave, so that goes back in, cut as the client cuts it (64 bytes).
std::string namingTheHost(std::string text, const std::string& address, const std::string& host) {
  const std::string quoted = "'" + address + "'";
  std::size_t at = text.find(quoted);
  if (at != std::string::npos) text.replace(at, quoted.size(), "'" + host.substr(0, 64) + "'");
  return text;
}

// Runs one statement on `connection` with the values bound.
Ran run(MYSQL* connection, const std::string& sql, const std::vector<Value>& args) {
  Statement stmt{mysql_stmt_init(connection)};
  if (stmt.handle == nullptr) return failed(mysql_error(connection), mysql_errno(connection), Stage::BeforeExecution);
  if (mysql_stmt_prepare(stmt.handle, sql.data(), sql.size()) != 0)
    return statementFailed(stmt.handle, Stage::BeforeExecution);
  if (mysql_stmt_param_count(stmt.handle) != args.size())
    return {Error("sql: expected " + std::to_string(mysql_stmt_param_count(stmt.handle)) + " arguments, got " +
                  std::to_string(args.size()))};

  std::vector<MYSQL_BIND> params(args.size());
  std::vector<std::int64_t> integers(args.size());
  std::vector<double> reals(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& bind = params[i];
    std::memset(&bind, 0, sizeof bind);
    if (std::holds_alternative<std::nullptr_t>(args[i])) {
      bind.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* integer = std::get_if<std::int64_t>(&args[i])) {
      integers[i] = *integer;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &integers[i];
    } else if (auto* real = std::get_if<double>(&args[i])) {
      reals[i] = *real;
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &reals[i];
    } else {
      const std::string& text = std::get<std::string>(args[i]);
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = const_cast<char*>(text.data());
      bind.buffer_length = text.size();
    }
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt.handle, params.data()) != 0)
    return statementFailed(stmt.handle, Stage::BeforeExecution);
  if (mysql_stmt_execute(stmt.handle) != 0) return statementFailed(stmt.handle, Stage::Execution);
  Rows result;
  result.affectedRows = mysql_stmt_affected_rows(stmt.handle);
  result.insertId = mysql_stmt_insert_id(stmt.handle);

  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.handle);
  if (meta == nullptr) return {std::move(result)};  // a statement without rows
  unsigned columns = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < columns; ++i) result.columns.emplace_back(fields[i].name);
  mysql_free_result(meta);

  // Every column is fetched as text; a value longer than the buffer is fetched again whole.
  std::vector<MYSQL_BIND> out(columns);
  std::vector<std::string> buffers(columns, std::string(256, '\0'));
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  for (unsigned i = 0; i < columns; ++i) {
    std::memset(&out[i], 0, sizeof out[i]);
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = buffers[i].data();
    out[i].buffer_length = buffers[i].size();
    out[i].length = &lengths[i];
    out[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(stmt.handle, out.data()) != 0) return statementFailed(stmt.handle, Stage::Execution);
  for (;;) {
    int status = mysql_stmt_fetch(stmt.handle);
    if (status == MYSQL_NO_DATA) break;
    if (status == 1) return statementFailed(stmt.handle, Stage::Execution);
    std::vector<std::optional<std::string>> row(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (nulls[i]) continue;
      if (lengths[i] > buffers[i].size()) {
        std::string whole(lengths[i], '\0');
        MYSQL_BIND again;
        std::memset(&again, 0, sizeof again);
        again.buffer_type = MYSQL_TYPE_STRING;
        again.buffer = whole.data();
        again.buffer_length = whole.size();
        if (mysql_stmt_fetch_column(stmt.handle, &again, i, 0) != 0)
          return statementFailed(stmt.handle, Stage::Execution);
        row[i] = std::move(whole);
      } else {
        row[i] = std::string(buffers[i].data(), lengths[i]);
      }
    }
    result.rows.push_back(std::move(row));
  }
  return {std::move(result)};
}

}  // namespace

Result<std::unique_ptr<Pool>> Pool::Open(Config config) {
  if (mysql_library_init(0, nullptr, nullptr) != 0) return Error("sql: unknown driver \"mysql\" (forgotten import?)");
  return std::unique_ptr<Pool>(new Pool(std::move(config)));
}

Pool::~Pool() {
  for (Link& link : idle_) {
    metrics::DbTaken();
    closed(link.connection);
  }
}

Result<Pool::Link> Pool::take() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!idle_.empty()) {
      Link link = std::move(idle_.back());
      idle_.pop_back();
      metrics::DbTaken();
      return link;
    }
  }
  return connect();
}

Result<Pool::Link> Pool::connect() {
  Result<std::vector<std::string>> addresses = lookUp(config_.host);
  if (!addresses.Ok()) return addresses.Failure();
  {
    // The server that failed last is tried last: a node that died or left its cluster may still
    // accept connections (it answers, then refuses every statement), or be back but still joining.
    std::lock_guard<std::mutex> hold(lock_);
    std::stable_partition(addresses->begin(), addresses->end(), [&](const std::string& a) { return a != avoid_; });
  }
  // Each address in turn until one answers, as the client does with a name; the first server that
  // answers decides (a refused login is not tried elsewhere).
  Error failed;
  for (const std::string& address : *addresses) {
    MYSQL* connection = mysql_init(nullptr);
    if (connection == nullptr) return Error("mysql: out of memory");
    unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" must not mean the Unix socket
    mysql_options(connection, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4");  // all of Unicode: "utf8" stops at U+FFFF
    if (mysql_real_connect(connection, address.c_str(), config_.user.c_str(), config_.password.c_str(),
                           config_.database.c_str(), config_.port, nullptr, 0) != nullptr) {
      metrics::DbOpened();
      return Link{connection, address};
    }
    unsigned code = mysql_errno(connection);
    bool unreachable = code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR;  // no server answered
    // A server that took the connection but never finished its greeting (a cluster node starting or
    // joining) has not answered either: the next address may serve, and this one goes last.
    bool noGreeting = code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR;
    failed = Error(unreachable ? namingTheHost(mysql_error(connection), address, config_.host)
                               : std::string(mysql_error(connection)));
    mysql_close(connection);
    if (noGreeting) {
      std::lock_guard<std::mutex> hold(lock_);
      avoid_ = address;
    }
    if (!unreachable && !noGreeting) break;
  }
  return failed;
}

void Pool::closed(MYSQL* connection) {
  mysql_close(connection);
  metrics::DbClosed();
}

void Pool::giveBack(Link link) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(link));
      metrics::DbIdled();
      return;
    }
  }
  closed(link.connection);
}

void Pool::drop(Link link) {
  closed(link.connection);
  std::lock_guard<std::mutex> hold(lock_);
  avoid_ = std::move(link.address);
}

Error Pool::Ping() {
  Result<Link> link = take();
  if (!link.Ok()) return link.Failure();
  if (mysql_ping(link->connection) != 0) {
    Error failed(mysql_error(link->connection));
    closed(link->connection);
    return failed;
  }
  giveBack(std::move(*link));
  return Error();
}

Task<Result<Rows>> Pool::Query(std::string sql, std::vector<Value> args) {
  // The work is named before the co_await: g++ 12 destroys temporaries holding moved coroutine
  // parameters twice when they are built inside the co_await expression.
  auto work = [this, &sql, &args]() -> Result<Rows> {
    metrics::Query counted;  // no connection unless it ran
    auto once = [&](Link link) {
      Ran ran = run(link.connection, sql, args);
      if (ran.linkBroke || ran.notServing)
        drop(std::move(link));
      else
        giveBack(std::move(link));
      return ran;
    };
    Result<Link> link = take();
    if (!link.Ok()) return link.Failure();
    Ran ran = once(std::move(*link));
    if (ran.again) {
      // It had no effect: once more, on a new connection (an idle one may share the fault).
      link = connect();
      if (!link.Ok()) return link.Failure();
      ran = once(std::move(*link));
    }
    counted.Ran(ran.rows.Ok());
    return std::move(ran.rows);
  };
  co_return co_await task::RunBlocking(std::move(work));
}

}  // namespace platform::mysql
