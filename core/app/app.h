// An application on Rota: its entry point. One call starts the service with the application's
// routes and the parts it uses, and serves until the process ends.
//
//   constexpr app::Route rows[] = {{"GET", "/hello", Hello}};
//   int main() { app::Run(rows); }                         // PORT, or 8081; no other setting
//
//   app::Run(rows, {.database = app::Use::Yes,             // DB_USER, DB_PASSWORD, DB_HOST, DB_NAME
//                   .identity = app::Use::Yes});           // AUTH_HOST, for auth::GetUser
//   app::Run(front, {.port = 8081});                       // a front handler of one's own
//
// Start-up, in this order: the route table is compiled (a pattern or method list that does not:
// one log line naming the row, its pattern and the reason, then exit status 2); the settings of the
// parts used are read (every missing one named in one log line, then the crash report, status 2);
// the database, if used, is opened and verified (database::Init: on failure the same); then the
// service listens on the port on every interface. The port is never opened when a step before it
// fails. Serving ends only by SIGTERM (a drain: status 0, or 1 when cut after 10 s) or a listener
// failure (one log line, status 1).
//
// Over rows, the front handler is the framework's: it makes the request and its writer the request
// context (request::Method and the context forms of response::JSON work in handlers), then routes
// through the table (core/app/router.h). A front handler of one's own answers every path itself;
// if it calls a context JSON without having set the writer, the request gets a 500 text reply and
// the log says why, instead of an empty 200.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/app/router.h"
#include "platform/http/server.h"
#include "platform/settings/settings.h"

namespace app {

using Use = platform::settings::Use;
using Front = platform::http::FrontHandler;

struct Options {
  std::optional<std::uint16_t> port = std::nullopt;  // a fixed port; without one, the PORT setting (8081 when unset)
  Use database = Use::No;             // database::DB, opened and verified before the port opens
  Use identity = Use::No;             // the identity service of auth::GetUser
  Handler notFound = nullptr;         // over rows: answers a path no row takes (else 404 and the list)
};

[[noreturn]] void Run(std::span<const Route> rows, const Options& options = {});
[[noreturn]] void Run(Front front, const Options& options);

}  // namespace app
