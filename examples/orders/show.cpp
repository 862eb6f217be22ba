// GET /orders/{id}: one order.
#include "core/database/database.h"
#include "core/response/response.h"
#include "examples/orders/order.h"
#include "examples/orders/orders.h"
#include "examples/orders/reply.h"

namespace orders {

platform::Task<void> Show(app::ResponseWriter& w, app::Request&, app::Vars vars) {
  // vars["id"] is the id the pattern captured; it reaches the database as a bound value.
  auto found = co_await database::DB->Query(kSelect + "WHERE id = ?", std::string(vars["id"]));
  if (!found.Ok()) {
    co_await DatabaseFailed(w, "show", found.Failure());
    co_return;
  }
  if (found->rows.empty()) {
    OrderNotFound(w);
    co_return;
  }
  response::JSON(w, 200, FromRows(*found).front());
}

}  // namespace orders
