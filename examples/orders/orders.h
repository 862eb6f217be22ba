// The orders example's controllers, one per row of its route table (routes.cpp).
//
//   GET    /orders/{id}       one order; 404 when there is none
//   DELETE /orders/{id}       removes it: 204, or 404 when there is none
//   GET    /orders?user=ID    that user's orders; 400 without a user
//   POST   /orders            a new order from a JSON body; 201 with the stored order, 400 on a bad body
//   GET    /me/orders         the caller's orders ("Auth" header); 401 when nobody is found
//   GET    /healthz           200 while the database answers, 503 otherwise
//
// Errors come back as the API error list; a failed query also writes one log line. The router
// answers the rest: 405 with "Allow" for a method a path does not take, 404 for a path no row takes.
#pragma once

#include <span>

#include "core/app/router.h"

namespace orders {

extern const std::span<const app::Route> Routes;

platform::Task<void> Show(app::ResponseWriter& w, app::Request& r, app::Vars vars);
platform::Task<void> Delete(app::ResponseWriter& w, app::Request& r, app::Vars vars);
platform::Task<void> List(app::ResponseWriter& w, app::Request& r, app::Vars vars);
platform::Task<void> Create(app::ResponseWriter& w, app::Request& r, app::Vars vars);
platform::Task<void> Mine(app::ResponseWriter& w, app::Request& r, app::Vars vars);
platform::Task<void> Health(app::ResponseWriter& w, app::Request& r, app::Vars vars);

}  // namespace orders
