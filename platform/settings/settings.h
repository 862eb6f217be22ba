// Settings: the deployment values, read from the environment once at start-up.
//
//   settings::Load();                        // the sample's: all five, in process initialisation
//   settings::Load({.database = settings::Use::No, .identity = settings::Use::Yes, .port = settings::Use::Yes});
//   settings::Current().authHost;            // afterwards, from any thread
//
// A service reads only the groups of the parts it uses, and those settings are required: when any
// is missing or empty, one log line names every such setting ("missing setting DB_USER, DB_HOST")
// and the process ends with the crash report and exit status 2. PORT, when read, is optional (8081
// when unset or empty); a value that is no port (1 to 65535, decimal digits) fails the same way.
// With the identity group comes AUTH_TIMEOUT, optional: when set and not empty it must be a Go
// duration (duration.h) of zero or more, zero meaning no time-out as unset does; another value fails
// the same way ("invalid setting AUTH_TIMEOUT: time: unknown unit \"d\" in duration \"1d\"", after
// the missing ones, "; " between). The password is never written anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::settings {

struct Settings {
  std::string dbUser;      // DB_USER
  std::string dbPassword;  // DB_PASSWORD (a secret)
  std::string dbHost;      // DB_HOST
  std::string dbName;      // DB_NAME
  std::string authHost;    // AUTH_HOST: the identity service's host, optionally with ":port"
  // AUTH_TIMEOUT: the bound on one whole user lookup; none when unset or zero.
  std::optional<std::chrono::nanoseconds> authTimeout;
  std::uint16_t port = 8081;  // PORT
};

enum class Use { No, Yes };

// The groups of settings a service reads. The defaults are the sample service's.
struct Uses {
  Use database = Use::Yes;  // DB_USER, DB_PASSWORD, DB_HOST, DB_NAME
  Use identity = Use::Yes;  // AUTH_HOST
  Use port = Use::No;       // PORT; without it the port stays 8081
};

void Load(const Uses& uses = {});
const Settings& Current();

}  // namespace platform::settings
