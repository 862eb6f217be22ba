#include <csignal>

#include "core/app/app.h"
#include "core/database/database.h"
#include "core/request/request.h"
#include "core/response/response.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/process/startup.h"

namespace app {
namespace {

// Written once, before serving starts; only read afterwards.
const Router* routes = nullptr;
Front ownFront = nullptr;

platform::Task<void> routingFront(ResponseWriter& w, Request& r) {
  response::SetResponseWriter(&w);
  request::SetRequest(&r);
  return routes->Dispatch(w, r);  // handed on, not awaited: no frame of this function's
}

// A front handler of one's own, and the 500 for a reply that a context JSON could not write.
platform::Task<void> guardedFront(ResponseWriter& w, Request& r) {
  co_await ownFront(w, r);
  if (response::ReplyLost() && !w.Wrote()) platform::http::ReplyError(w, "Internal Server Error", 500);
}

// The one start-up path of every service, the sample's included.
[[noreturn]] void start(Front front, const Options& options, std::span<const Route> const* rows) {
  platform::process::Begin();  // first: the standard descriptors, SIGTERM held, every thread made
  std::signal(SIGPIPE, SIG_IGN);
  platform::log::WarmUp();
  if (rows != nullptr) {
    platform::Result<Router> compiled = Router::Compile(*rows, options.notFound);
    if (!compiled.Ok()) {
      platform::log::Print(compiled.Failure().Text());
      platform::log::Exit(2);
    }
    routes = new Router(std::move(*compiled));  // lives as long as the process
  }
  platform::settings::Load({.database = options.database,
                            .identity = options.identity,
                            .port = options.port ? Use::No : Use::Yes});
  std::uint16_t port = options.port ? *options.port : platform::settings::Current().port;
  platform::metrics::Start(port);  // before the database, whose first connection it counts
  if (options.database == Use::Yes) (void)database::Init();  // a failure ends the process there
  platform::Error err = platform::http::ListenAndServe(port, front);
  if (!err) platform::log::Exit(0);  // drained after SIGTERM
  platform::log::Fatal(err.Text());
}

}  // namespace

void Run(std::span<const Route> rows, const Options& options) { start(routingFront, options, &rows); }

void Run(Front front, const Options& options) {
  ownFront = front;
  start(guardedFront, options, nullptr);
}

}  // namespace app
