#include "examples/orders/reply.h"

#include <string>

#include "core/response/response.h"
#include "platform/log/log.h"
#include "src/lib/error/errors.h"

namespace orders {

bool Reads(const router::Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

void MethodNotAllowed(router::ResponseWriter& w, std::string_view allow) {
  w.Header().Set("Allow", allow);
  w.WriteHeader(405);
}

platform::Task<void> DatabaseFailed(std::string_view what, const platform::Error& err) {
  std::string line = "orders: " + std::string(what) + ": " + err.Text();
  co_await platform::log::Write(line);
  error::Errors list;
  list.InternalError("Ocorreu um erro interno");
  response::JSON(error::InternalError, list);
}

}  // namespace orders
