// GET /healthz: whether the service can reach its database, for a load balancer's checks.
#include "core/database/database.h"
#include "core/response/response.h"
#include "examples/orders/orders.h"
#include "platform/json/fields.h"

namespace orders {
namespace {

struct Status {
  std::string Database;  // "ok" or "unavailable"
  static constexpr auto jsonFields = std::tuple{platform::json::Field{"database", &Status::Database}};
};

}  // namespace

platform::Task<void> Health(app::ResponseWriter& w, app::Request&, app::Vars) {
  // A query, not Pool::Ping: it runs on the blocking-work pool, so the loop's thread stays free.
  auto ping = co_await database::DB->Query("SELECT 1");
  // One failure may be one connection's (its server died under it): the pool has dropped that one,
  // and another server of a cluster may answer. 503 only when the database does not answer again.
  if (!ping.Ok()) ping = co_await database::DB->Query("SELECT 1");
  if (!ping.Ok())
    response::JSON(w, 503, Status{"unavailable"});
  else
    response::JSON(w, 200, Status{"ok"});
}

}  // namespace orders
