// Shards: where the hooks of metrics.h count, one shard per thread, summed by a scrape.
//
//   metrics_internal::mine().httpInFlight.fetch_add(1, std::memory_order_relaxed);   // a hook, on its thread
//   std::uint64_t n = metrics_internal::sum(&Shard::clientDialed);                   // a scrape, from any thread
//
// A thread takes the next shard the first time it counts; past kShards threads, shards are shared,
// which the atomic adds allow. Each shard is aligned to a cache line of its own, so loops never
// write to the same line. Gauges are signed: a shard holds the changes its thread made, and only
// the sum over shards is the value. Every label set is a fixed, small list, so a shard is a few
// plain arrays; nothing is allocated while counting.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::metrics::metrics_internal {

using Cell = std::atomic<std::uint64_t>;
using Level = std::atomic<std::int64_t>;

// The methods counted by name; any other is "other".
inline constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                              "PATCH",   "OPTIONS", "CONNECT", "TRACE", "other"};
inline constexpr std::array<std::string_view, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// The replies the server makes by itself; any other status is "other".
inline constexpr std::array<int, 8> kServerCodes = {200, 301, 400, 404, 417, 431, 501, 505};
inline constexpr std::array<std::string_view, 3> kLookupOutcomes = {"found", "not_found", "failed"};
inline constexpr std::array<std::string_view, 3> kQueryOutcomes = {"ok", "error", "no_connection"};

// The upper bounds of the duration buckets, in nanoseconds: 50 µs to 10 s.
inline constexpr std::array<std::uint64_t, 17> kBounds = {
    50'000,      100'000,     250'000,     500'000,       1'000'000,     2'500'000,
    5'000'000,   10'000'000,  25'000'000,  50'000'000,    100'000'000,   250'000'000,
    500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

// Observations by bucket (the last one past every bound), and their sum in nanoseconds.
struct Durations {
  std::array<Cell, kBounds.size() + 1> buckets{};
  Cell sumNanos{0};
  void Observe(std::uint64_t nanos);
};

struct alignas(64) Shard {
  std::array<std::array<Cell, kClasses.size()>, kMethods.size()> httpRequests{};
  Durations httpDurations;
  Level httpInFlight{0};
  Level httpConnections{0};
  std::array<Cell, kServerCodes.size() + 1> serverReplies{};
  std::array<Cell, kLookupOutcomes.size()> lookups{};
  Durations lookupDurations;
  Cell clientDialed{0};
  Cell clientReused{0};
  Cell clientWaited{0};
  Level dbOpen{0};
  Level dbIdle{0};
  std::array<Cell, kQueryOutcomes.size()> queries{};
  Durations queryDurations;
  Cell outputWaited{0};
};

inline constexpr std::size_t kShards = 64;

// The calling thread's shard.
Shard& mine();
// All of them, for a scrape.
const std::array<Shard, kShards>& all();

// The sum over shards of one counter or gauge.
template <class T>
T sum(std::atomic<T> Shard::*member) {
  T total = 0;
  for (const Shard& shard : all()) total += (shard.*member).load(std::memory_order_relaxed);
  return total;
}

inline std::size_t methodIndex(std::string_view method) {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i)
    if (kMethods[i] == method) return i;
  return kMethods.size() - 1;
}

inline std::size_t serverCodeIndex(int status) {
  for (std::size_t i = 0; i < kServerCodes.size(); ++i)
    if (kServerCodes[i] == status) return i;
  return kServerCodes.size();
}

}  // namespace platform::metrics::metrics_internal
