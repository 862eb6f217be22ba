// GET /orders/{id}: one order.
#include "core/database/database.h"
#include "core/response/response.h"
#include "examples/orders/order.h"
#include "examples/orders/orders.h"
#include "examples/orders/reply.h"
#include "src/lib/error/errors.h"

namespace orders {

platform::Task<void> Show(router::ResponseWriter& w, router::Request& r, std::vector<std::string> vars) {
  if (!Reads(r)) {
    MethodNotAllowed(w, "GET, HEAD");
    co_return;
  }
  // vars[1] is the id the pattern captured; it reaches the database as a bound value.
  auto found = co_await database::DB->Query(kSelect + "WHERE id = ?", vars[1]);
  if (!found.Ok()) {
    co_await DatabaseFailed("show", found.Failure());
    co_return;
  }
  if (found->rows.empty()) {
    error::Errors list;
    list.InvalidParameter("id", "Pedido não encontrado");
    response::JSON(error::NotFound, list);
    co_return;
  }
  response::JSON(FromRows(*found).front());
}

}  // namespace orders
