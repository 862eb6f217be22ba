// Settings: the deployment values, read from the environment once at start-up.
//
//   settings::Load();                        // in process initialisation, before anything else
//   settings::Current().authHost             // afterwards, from any thread
//
// All are required but AUTH_TIMEOUT: when any is missing or empty, one log line names every such
// setting ("missing setting DB_USER, DB_HOST") and the process ends with the crash report and exit
// status 2. AUTH_TIMEOUT, when set and not empty, must be a Go duration (duration.h) of zero or more;
// zero means no time-out, as unset does. Another value ends start-up the same way, its line naming
// it: "invalid setting AUTH_TIMEOUT: time: unknown unit \"d\" in duration \"1d\"" (after the missing
// ones, "; " between). The password is never written anywhere.
#pragma once

#include <chrono>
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
};

void Load();
const Settings& Current();

}  // namespace platform::settings
