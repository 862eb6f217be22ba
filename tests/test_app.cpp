// An application on app::Run for the tests of start-up and of its front handler: ROTA_TEST_APP
// picks which parts it uses, or a table that does not compile, or a front handler of its own.
#include <cstdlib>
#include <string>

#include "core/app/app.h"
#include "core/database/database.h"
#include "core/request/request.h"
#include "core/response/response.h"
#include "src/lib/auth/auth.h"
#include "src/lib/error/errors.h"

namespace {

using app::Use;

struct Seen {
  std::string database;
  std::string user;
  static constexpr auto jsonFields =
      std::tuple{platform::json::Field{"database", &Seen::database}, platform::json::Field{"user", &Seen::user}};
};

// What the parts it was started with give: a query's outcome, the caller's name.
platform::Task<void> parts(app::ResponseWriter& w, app::Request& r, app::Vars vars) {
  Seen seen;
  if (vars["part"] == "database") {
    auto ping = co_await database::DB->Query("SELECT 1");
    seen.database = ping.Ok() ? "ok" : ping.Failure().Text();
  } else {
    auto [user, found] = co_await auth::GetUser(r);
    seen.user = found ? user->Name : "none";
  }
  response::JSON(w, 200, seen);
}

// The context's JSON and Method inside a handler of the application router.
platform::Task<void> context(app::ResponseWriter&, app::Request&, app::Vars) {
  response::JSON(std::string(request::Method()));
  co_return;
}

constexpr app::Route rows[] = {
    {"GET", "/(?P<part>database|identity)", parts},
    {"GET, POST", "/context", context},
};
constexpr app::Route badRows[] = {
    {"GET", "/fine", context},
    {"GET", "/orders/(?P<id>\\d+", context},
};

// Forgets SetResponseWriter, then replies through the context.
platform::Task<void> forgetful(app::ResponseWriter&, app::Request& r) {
  request::SetRequest(&r);
  error::Errors list;
  list.InternalError("x");
  response::JSON(list);
  co_return;
}

}  // namespace

int main() {
  const char* picked = std::getenv("ROTA_TEST_APP");
  std::string name = picked != nullptr ? picked : "";
  if (name == "database") app::Run(rows, {.database = Use::Yes});
  if (name == "identity") app::Run(rows, {.identity = Use::Yes});
  if (name == "both") app::Run(rows, {.database = Use::Yes, .identity = Use::Yes});
  if (name == "bad-pattern") app::Run(badRows);
  if (name == "forgetful-front") app::Run(forgetful, {});
  app::Run(rows);
}
