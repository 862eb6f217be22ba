/*
 * Builds a log line in one string, taking the time through localtime_r, which fills the caller's
 * own buffer.
 */
#include "platform/log/line.h"

#include <ctime>

namespace platform::log {

std::string Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  // The empty test comes first because back() needs a character.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace platform::log
