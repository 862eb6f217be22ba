#include "platform/settings/settings.h"

#include <cstdlib>

#include "platform/log/log.h"

namespace platform::settings {
namespace {

Settings loaded;

std::string required(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') log::Panic(std::string("missing setting ") + name);
  return value;
}

}  // namespace

void Load() {
  loaded.dbUser = required("DB_USER");
  loaded.dbPassword = required("DB_PASSWORD");
  loaded.dbHost = required("DB_HOST");
  loaded.dbName = required("DB_NAME");
  loaded.authHost = required("AUTH_HOST");
}

const Settings& Current() { return loaded; }

}  // namespace platform::settings
