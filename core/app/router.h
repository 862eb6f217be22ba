// The application router: a table of rows, each a method (or several) and a pattern over the
// decoded path; the first row whose pattern and method take a request runs it.
//
//   platform::Task<void> Show(app::ResponseWriter& w, app::Request& r, app::Vars vars) {
//     std::string_view id = vars["id"];           // or vars[1]; vars[0] is the whole path
//     response::JSON(w, 200, find(id));
//     co_return;
//   }
//   constexpr app::Route rows[] = {
//       {"GET", R"(/orders/(?P<id>\d+))", Show},
//       {"PUT, PATCH", R"(/orders/(?P<id>\d+))", Change},
//   };
//   platform::Result<app::Router> router = app::Router::Compile(rows);   // start-up (app::Run does it)
//   co_await router->Dispatch(w, r);
//
// A row takes a path when its pattern (RE2 syntax) matches the whole path, not just a piece of it.
// A row for GET takes HEAD as well. For a path that some rows take but none for the request's
// method, the reply is 405 with "Allow" naming their methods in row order (HEAD after GET), and no
// body. A path no row takes goes to the table's not-found handler, or without one gets 404 with the
// error list {"errors":[{"type":"not_found","message":"Caminho não encontrado"}]}.
//
// Compile checks the whole table at once: a pattern that does not compile, or a method list that is
// empty or holds something that is no method, is a failure naming the row, its pattern and the
// reason. A compiled Router is immutable and may serve many requests at once; the rows' texts must
// outlive it (string literals do). `vars` holds pieces of the request's path: valid while the
// request is, which is the whole of the handler's call.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/regex/regex.h"
#include "platform/task/task.h"

namespace app {

using ResponseWriter = platform::http::ResponseWriter;
using Request = platform::http::Request;

// The submatches of the row that took the path: by position (0 the whole path, then one per
// capturing group in the order of the opening parentheses) and by group name. A group that took no
// part in the match, a position past the last group and a name no group has all give "".
class Vars {
 public:
  Vars() = default;
  Vars(std::vector<std::string_view> groups, const std::vector<std::string>* names)
      : groups_(std::move(groups)), names_(names) {}

  std::string_view operator[](std::size_t position) const;
  std::string_view operator[](std::string_view name) const;
  std::size_t size() const { return groups_.size(); }

 private:
  std::vector<std::string_view> groups_;
  const std::vector<std::string>* names_ = nullptr;  // the row's group names, by position
};

using Handler = platform::Task<void> (*)(ResponseWriter& w, Request& r, Vars vars);

struct Route {
  std::string_view Methods;  // "GET", or a list: "PUT, PATCH"
  std::string_view Pattern;  // RE2 syntax, matched against the whole decoded path
  app::Handler Handler;
};

class Router {
 public:
  // `notFound`, when given, answers the paths no row takes (its vars are empty).
  static platform::Result<Router> Compile(std::span<const Route> rows, Handler notFound = nullptr);

  platform::Task<void> Dispatch(ResponseWriter& w, Request& r) const;

  // The row that takes `method` on `path`, or null; for a table's own tests.
  const Route* Find(std::string_view method, std::string_view path) const;

 private:
  struct Row {
    const Route* route;
    platform::regex::Regex pattern;
    std::vector<std::string> names;    // the pattern's group names, by position
    std::vector<std::string> methods;  // as listed, HEAD added after GET
    bool Takes(std::string_view method) const;
  };
  struct Taken {
    const Row* row = nullptr;
    std::vector<std::string_view> groups;
  };
  Router() = default;
  // The row that takes the request, or none with the methods of the rows that take its path.
  Taken take(std::string_view method, std::string_view path, std::vector<const Row*>* others) const;

  std::vector<Row> rows_;
  Handler notFound_ = nullptr;
  std::string notFoundBody_;  // the 404 error list, encoded once
};

}  // namespace app
