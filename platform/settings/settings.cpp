#include "platform/settings/settings.h"

#include <cstdlib>

#include "platform/error.h"
#include "platform/http/url.h"
#include "platform/log/log.h"
#include "platform/settings/duration.h"

namespace platform::settings {
namespace {

Settings loaded;

// A time-out setting: none when unset, empty or zero; a failure naming it when it is not a duration
// or is negative.
Result<std::optional<std::chrono::nanoseconds>> optionalTimeout(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::optional<std::chrono::nanoseconds>();
  Result<std::chrono::nanoseconds> d = ParseDuration(value);
  std::string invalid = std::string("invalid setting ") + name + ": ";
  if (!d.Ok()) return Error(invalid + d.Failure().Text());
  if (d->count() < 0) return Error(invalid + "negative duration " + http::Quoted(value));
  if (d->count() == 0) return std::optional<std::chrono::nanoseconds>();
  return std::optional<std::chrono::nanoseconds>(*d);
}

// The settings the environment holds, or a failure that names every missing one, so all can be
// fixed before the next start.
Result<Settings> fromEnvironment() {
  std::string missing;
  auto required = [&missing](const char* name) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
    missing += missing.empty() ? "missing setting " : ", ";
    missing += name;
    return std::string();
  };
  Settings read{.dbUser = required("DB_USER"),
                .dbPassword = required("DB_PASSWORD"),
                .dbHost = required("DB_HOST"),
                .dbName = required("DB_NAME"),
                .authHost = required("AUTH_HOST"),
                .authTimeout = std::nullopt};
  Result<std::optional<std::chrono::nanoseconds>> authTimeout = optionalTimeout("AUTH_TIMEOUT");
  if (!authTimeout.Ok()) {
    return Error(missing.empty() ? authTimeout.Failure().Text() : missing + "; " + authTimeout.Failure().Text());
  }
  if (!missing.empty()) return Error(missing);
  read.authTimeout = *authTimeout;
  return read;
}

}  // namespace

void Load() {
  Result<Settings> read = fromEnvironment();
  if (!read.Ok()) log::Panic(read.Failure().Text());
  loaded = std::move(*read);
}

const Settings& Current() { return loaded; }

}  // namespace platform::settings
