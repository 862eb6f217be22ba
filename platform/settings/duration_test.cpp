/*
 * Runs ParseDuration over two tables: texts it must read, each with its exact count of
 * nanoseconds, and texts it must refuse, each with its whole failure text. One test walks both,
 * the accepted texts first, so a text wrongly refused there ends it before the refusals are tried.
 * Several rows sit on either side of a limit, so a change to an overflow check shows up as one row
 * failing.
 */
#include "platform/settings/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace platform::settings {
namespace {

using std::chrono::nanoseconds;

TEST(Duration, ReadsGoDurationText) {
  constexpr std::int64_t kS = 1'000'000'000;
  // Counts are compared exactly, so rows pin rounding too. In "9007199254.740993ms" only the
  // fraction goes through a double: 9007199254 * 1000000 + 740993 gives 2^53 + 1, which a double
  // could not hold. In "0.100000000000000000000h" the first 19 fraction digits are kept and the
  // last two skipped, with the scale left at 10^19, which still gives six minutes.
  struct Case {
    std::string text;
    std::int64_t ns;
  } good[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-0.5s", -kS / 2},
      {"1.5s", 3 * kS / 2},
      {"1.s", kS},
      {".5s", kS / 2},
      {"1.0s", kS},
      {"1.004s", kS + 4'000'000},
      {"100.00100s", 100 * kS + 1'000'000},
      {"1500ms", 3 * kS / 2},
      {"300us", 300'000},
      {"300\xc2\xb5s", 300'000},  // micro sign
      {"300\xce\xbcs", 300'000},  // Greek mu
      {"10ns", 10},
      {"2m", 120 * kS},
      {"1m30s", 90 * kS},
      {"2h", 7200 * kS},
      {"3h30m", 12600 * kS},
      {"10.5s4m", 250 * kS + kS / 2},
      {"-2m3.4s", -(123 * kS + 4 * kS / 10)},
      {"1h2m3s4ms5us6ns", 3723 * kS + 4'005'006},
      {"39h9m14.425s", 140954425 * std::int64_t{1'000'000}},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * 60 * kS},
      {"9007199254.740993ms", 9007199254740993},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"0.100000000000000000000h", 6 * 60 * kS},
      {"0.830103483285477580700h", (49 * 60 + 48) * kS + 372539827},
  };
  for (const Case& c : good) {
    Result<nanoseconds> d = ParseDuration(c.text);
    // Fatal, since the next line reads a value that a failed result does not have.
    ASSERT_TRUE(d.Ok()) << c.text << ": " << d.Failure().Text();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }

  // "9223372036854ms775us808ns" has parts that each fit but add up to 2^63, which passes the check
  // in the loop and is refused only by the last one, for positive values. "1e3s" names "e" because
  // a unit runs up to the next digit or point.
  struct Bad {
    std::string text;
    std::string failure;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2S", R"(time: unknown unit "S" in duration "2S")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const Bad& c : bad) {
    Result<nanoseconds> d = ParseDuration(c.text);
    EXPECT_FALSE(d.Ok()) << c.text << " read as " << (d.Ok() ? d->count() : 0);
    // The whole text is compared, so this also pins which check refuses first.
    EXPECT_EQ(d.Failure().Text(), c.failure) << c.text;
  }
}

}  // namespace
}  // namespace platform::settings
