// Rota: the entry point and the front handler.
#include "core/app/app.h"
#include "core/request/request.h"
#include "core/response/response.h"
#include "routes/routes.h"

namespace {

constexpr std::uint16_t kPort = 8081;

// Every request the server dispatches: record it as the current request context, then route it.
// The routing's task is returned rather than awaited here, so that this function needs no frame.
platform::Task<void> front(platform::http::ResponseWriter& w, platform::http::Request& r) {
  response::SetResponseWriter(&w);
  request::SetRequest(&r);
  return routes::Routes.Match(w, r);
}

}  // namespace

int main() { app::Run(front, {.port = kPort, .database = app::Use::Yes, .identity = app::Use::Yes}); }
