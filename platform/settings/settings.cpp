#include "platform/settings/settings.h"

#include <charconv>
#include <cstdlib>

#include "platform/error.h"
#include "platform/http/uri.h"
#include "platform/log/log.h"
#include "platform/settings/duration.h"

namespace platform::settings {
namespace {

Settings loaded;

const char* valueOf(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Reads settings and keeps the names of the required ones that are missing, and what is wrong with
// the others, so that one line can name them all and all can be fixed before the next start.
class Reader {
 public:
  std::string Required(const char* name) {
    if (const char* value = valueOf(name)) return value;
    missing_ += missing_.empty() ? "missing setting " : ", ";
    missing_ += name;
    return {};
  }
  void Invalid(const std::string& what) {
    invalid_ += invalid_.empty() ? "" : "; ";
    invalid_ += what;
  }
  Error Failure() const {
    if (missing_.empty() && invalid_.empty()) return Error();
    if (missing_.empty() || invalid_.empty()) return Error(missing_ + invalid_);
    return Error(missing_ + "; " + invalid_);
  }

 private:
  std::string missing_;
  std::string invalid_;
};

void readDatabase(Reader& read, Settings& into) {
  into.dbUser = read.Required("DB_USER");
  into.dbPassword = read.Required("DB_PASSWORD");
  into.dbHost = read.Required("DB_HOST");
  into.dbName = read.Required("DB_NAME");
}

void readIdentity(Reader& read, Settings& into) { into.authHost = read.Required("AUTH_HOST"); }

// AUTH_TIMEOUT, optional: none when unset, empty or zero; invalid when it is no duration or negative.
void readAuthTimeout(Reader& read, Settings& into) {
  const char* value = valueOf("AUTH_TIMEOUT");
  if (value == nullptr) return;
  Result<std::chrono::nanoseconds> d = ParseDuration(value);
  if (!d.Ok()) {
    read.Invalid("invalid setting AUTH_TIMEOUT: " + d.Failure().Text());
  } else if (d->count() < 0) {
    read.Invalid("invalid setting AUTH_TIMEOUT: negative duration " + http::Quoted(value));
  } else if (d->count() > 0) {
    into.authTimeout = *d;
  }
}

void readPort(Reader& read, Settings& into) {
  const char* value = valueOf("PORT");
  if (value == nullptr) return;
  std::string_view text(value);
  unsigned port = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (err != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    read.Invalid("invalid setting PORT \"" + std::string(text) + "\": a port is 1 to 65535");
    return;
  }
  into.port = static_cast<std::uint16_t>(port);
}

// The settings the environment holds, or a failure that names every missing or invalid one.
Result<Settings> fromEnvironment(const Uses& uses) {
  Reader read;
  Settings settings;
  if (uses.database == Use::Yes) readDatabase(read, settings);
  if (uses.identity == Use::Yes) {
    readIdentity(read, settings);
    readAuthTimeout(read, settings);
  }
  if (uses.port == Use::Yes) readPort(read, settings);
  if (Error err = read.Failure()) return err;
  return settings;
}

}  // namespace

void Load(const Uses& uses) {
  Result<Settings> read = fromEnvironment(uses);
  if (!read.Ok()) log::Panic(read.Failure().Text());
  loaded = std::move(*read);
}

const Settings& Current() { return loaded; }

}  // namespace platform::settings
