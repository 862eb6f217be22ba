// The database connection: the shared MySQL pool `DB` and `Init`, which opens and verifies it.
//
//   (void)database::Init();                   // start-up, before serving
//   auto rows = co_await database::DB->Query("SELECT id FROM users WHERE email = ?", email);
//
// `DB` is written once by Init, before the server starts, and only read afterwards; it lives until
// the process ends. The connection settings come from DB_USER, DB_PASSWORD, DB_HOST and DB_NAME
// (TCP port 3306). Any failure writes one log line with the client's error text (or, for a host name
// that does not resolve, "Unknown server host 'h' (reason)" after one lookup), then the crash report
// ("panic: " and the same text, then a stack trace), and exits with status 2: Init hands back an
// Error, as every fallible start-up step does, but a failed one never returns, so the Error it
// returns is always empty.
#pragma once

#include <memory>

#include "platform/error.h"
#include "platform/mysql/pool.h"

namespace database {

extern std::unique_ptr<platform::mysql::Pool> DB;

platform::Error Init();

}  // namespace database
