// Counting allocator: how many allocations the whole program has made, on every thread, and how
// many bytes they asked for, for a benchmark that reports allocations per operation.
//
//   counting::Count before = counting::Now();
//   ...                                            // the work
//   counting::Count made = counting::Now() - before;  // made.calls, made.bytes, made.news
//
// Linking counting_allocator.cpp into an executable replaces its malloc family and its operator
// new by forwarders that count and then allocate from jemalloc, as the service does. Both are
// needed: Asio's recycling allocator (coroutine frames, operations) calls aligned_alloc, while
// jemalloc serves operator new without passing through malloc. A realloc counts as an allocation;
// frees are not counted. For benchmark executables only, built without the sanitizers (which
// bring allocators of their own).
#pragma once

#include <cstdint>

namespace counting {

struct Count {
  std::uint64_t calls = 0;  // every allocation, operator new's included
  std::uint64_t bytes = 0;  // the sizes they asked for
  std::uint64_t news = 0;   // of the calls, those through operator new

  Count operator-(const Count& earlier) const {
    return {calls - earlier.calls, bytes - earlier.bytes, news - earlier.news};
  }
};

// The totals so far, over every thread.
Count Now();

}  // namespace counting
