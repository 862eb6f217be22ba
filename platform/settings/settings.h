// Settings: the deployment values, read from the environment once at start-up.
//
//   settings::Load();                        // in process initialisation, before anything else
//   settings::Current().authHost             // afterwards, from any thread
//
// All are required: when any is missing or empty, one log line names every such setting
// ("missing setting DB_USER, DB_HOST") and the process ends with the crash report and exit
// status 2. The password is never written anywhere.
#pragma once

#include <string>

namespace platform::settings {

struct Settings {
  std::string dbUser;      // DB_USER
  std::string dbPassword;  // DB_PASSWORD (a secret)
  std::string dbHost;      // DB_HOST
  std::string dbName;      // DB_NAME
  std::string authHost;    // AUTH_HOST: the identity service's host, optionally with ":port"
};

void Load();
const Settings& Current();

}  // namespace platform::settings
