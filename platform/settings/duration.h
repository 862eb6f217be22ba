// Durations written as text, the way Go's time.ParseDuration reads them.
//
//   Result<std::chrono::nanoseconds> d = settings::ParseDuration("1m30s");   // 90 s
//   if (!d.Ok()) log::Print(d.Failure().Text());   // time: unknown unit "d" in duration "1d"
//
// The text is an optional sign ("+" or "-") and then either "0" alone or one or more decimal numbers,
// each with an optional fraction and a unit: "ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m",
// "h" ("300ms", "-1.5h", "2h45m", ".5s", "1.s"). Nothing else is allowed: no blanks, no bare
// numbers, no exponent. A value beyond what int64 nanoseconds hold (about 292 years) is refused.
// The failure texts are Go's: `time: invalid duration "…"`, `time: missing unit in duration "…"`,
// `time: unknown unit "…" in duration "…"`. Pure; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/error.h"

namespace platform::settings {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace platform::settings
