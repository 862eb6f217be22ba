// The router: chooses a request's handlers by regular expressions over its decoded path.
//
//   Task<void> Orders(ResponseWriter& w, Request& r, std::vector<std::string> vars) {
//     // vars[0] is the whole path, vars[1] the first group, ...
//     auto user = co_await auth::GetUser(r);     // waiting: always through co_await
//     response::JSON(list);                       // reply through the current writer
//   }
//   constexpr router::Route rows[] = {{R"(\/orders\/(\d+))", Orders}};
//   constinit const router::Routes table{rows};   // at namespace scope: it keeps what it compiles
//   co_await table.Match(w, r);
//
// Match tries every route in table order and calls each one whose pattern's leftmost-first match
// (RE2 syntax, compiled with "(?m)" in front) is the whole path; a route taken does not end the
// walk. It writes nothing itself: a request no route takes gets the server's empty 200 reply.
// Each pattern is compiled once, at the table's first match, and kept for the table's life. An
// invalid one is kept as its failure: every request that reaches its row fails there (a
// std::runtime_error naming the compiled text and the reason), after the rows before it ran, and
// start-up never does.
//
// Handlers are coroutines. They run on an event-loop thread: anything that waits (an outbound
// call, a database query, reading the body) is awaited with co_await, never blocked on. `vars`
// is the handler's own copy: element 0 the matched path, then one per capturing group in the
// order of their opening parentheses, "" for a group that took no part. Match shares nothing but
// the table, which is constant, and may run for many requests at once.
//
// An application's own table takes core/app/router.h instead: the first row whose method and
// pattern take a request runs, and the router answers 404 and 405 itself.
//
// Every route that matches runs, so two rows that take the same path both write to its reply.
// Overlaps finds such paths among samples an application names, for a test of its table:
//   EXPECT_TRUE(router::Overlaps(routes::Routes, {"/orders", "/orders/7", "/healthz"}).empty());
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/task/task.h"

namespace router {

using ResponseWriter = platform::http::ResponseWriter;
using Request = platform::http::Request;

using closure = platform::Task<void> (*)(ResponseWriter& w, Request& r, std::vector<std::string> vars);

struct Route {
  std::string_view Pattern;  // RE2 syntax, without the "(?m)" the router puts in front
  closure Handler;
};

// A sample path that more than one row takes, with the patterns of those rows in table order.
struct Overlap {
  std::string Path;
  std::vector<std::string_view> Patterns;
};

class Routes {
 public:
  constexpr Routes() = default;
  constexpr explicit Routes(std::span<const Route> rows) : rows_(rows) {}
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  platform::Task<void> Match(ResponseWriter& w, Request& r) const;

 private:
  friend std::vector<Overlap> Overlaps(const Routes& table, const std::vector<std::string_view>& paths);

  struct Compiled;
  const Compiled& compiled() const;
  // The rest of a walk whose row `first` took the path with `vars`.
  platform::Task<void> matchFrom(std::size_t first, std::vector<std::string> vars, ResponseWriter& w,
                                 Request& r) const;

  std::span<const Route> rows_;
  mutable std::atomic<const Compiled*> compiled_{nullptr};  // made at the first match, then read-only
};

// The sample paths (decoded, as Match sees them) that two or more rows of `table` take, in the
// order given. Throws, as Match does, when a pattern does not compile.
std::vector<Overlap> Overlaps(const Routes& table, const std::vector<std::string_view>& paths);

}  // namespace router
