// GET /me/orders: the caller's own orders. The caller is whoever the identity service says the
// request's "Auth" token belongs to.
#include "core/response/response.h"
#include "examples/orders/order.h"
#include "examples/orders/orders.h"
#include "examples/orders/reply.h"
#include "src/lib/auth/auth.h"
#include "src/lib/error/errors.h"

namespace orders {

platform::Task<void> Mine(app::ResponseWriter& w, app::Request& r, app::Vars) {
  auto [user, found] = co_await auth::GetUser(r);
  if (!found) {
    error::Errors list;
    list.ActionForbidden("Usuário não identificado");
    response::JSON(w, error::ActionForbidden, list);
    co_return;
  }
  co_await ReplyOrdersOf(w, user->UserId);
}

}  // namespace orders
