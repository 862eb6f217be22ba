#include "platform/settings/duration.h"

#include <cstdint>
#include <string>

#include "platform/http/uri.h"

namespace platform::settings {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // one past the largest int64

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for a unit we do not know.
std::uint64_t unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// The leading digits of `s` as a number, consumed; false when it does not fit below kLimit.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading digits of a fraction, consumed: as many as fit in `x`, the rest only skipped, with
// `scale` the power of ten that the kept ones stand over.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = http::Quoted(text);
  const Error invalid("time: invalid duration " + quoted);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid;
    std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!leadingInt(s, whole)) return invalid;
    bool digitsBefore = s.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      leadingFraction(s, fraction, scale);
      digitsAfter = s.size() != at;
    }
    if (!digitsBefore && !digitsAfter) return invalid;  // ".s", "-.s"
    std::size_t length = 0;
    while (length < s.size() && s[length] != '.' && !isDigit(s[length])) ++length;
    if (length == 0) return Error("time: missing unit in duration " + quoted);
    std::string_view unitText = s.substr(0, length);
    s.remove_prefix(length);
    std::uint64_t unit = unitNanoseconds(unitText);
    if (unit == 0) return Error("time: unknown unit " + http::Quoted(unitText) + " in duration " + quoted);
    if (whole > kLimit / unit) return invalid;
    whole *= unit;
    if (fraction > 0) {
      // A double keeps a fraction of an hour exact to the nanosecond.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid;
    }
    total += whole;
    if (total > kLimit) return invalid;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(-total));  // -2^63 fits
  if (total > kLimit - 1) return invalid;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace platform::settings
