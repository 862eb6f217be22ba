// Rota: the entry point and the front handler.
#include <csignal>

#include "core/database/database.h"
#include "core/request/request.h"
#include "core/response/response.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/process/startup.h"
#include "platform/settings/settings.h"
#include "routes/routes.h"

namespace {

constexpr std::uint16_t kPort = 8081;

// Every request the server dispatches: record it as the current request context, then route it.
platform::Task<void> front(platform::http::ResponseWriter& w, platform::http::Request& r) {
  response::SetResponseWriter(&w);
  request::SetRequest(&r);
  co_await routes::Routes.Match(w, r);
}

}  // namespace

int main() {
  platform::process::Begin();
  std::signal(SIGPIPE, SIG_IGN);
  platform::log::WarmUp();
  platform::settings::Load();
  platform::metrics::Start(kPort);  // before the database, whose first connection it counts
  (void)database::Init();  // a failure ends the process there
  platform::Error err = platform::http::ListenAndServe(kPort, front);
  if (!err) platform::log::Exit(0);  // drained after SIGTERM
  platform::log::Fatal(err.Text());
}
