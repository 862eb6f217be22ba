// Allocator: what the service makes of jemalloc at start-up, so that nothing of it is made lazily
// while serving.
//
//   if (Error err = allocator::Start()) fail(err);     // its background thread, at start-up
//   Result<Arena> own = allocator::NewArena();          // one per event loop, at start-up
//   allocator::Use(*own);                               // on that loop's thread
//
// jemalloc makes an arena lazily, at the first allocation of a thread that finds none free; when
// the system refuses the arena's first block (an address-space limit, say), it hands on a null
// arena and crashes instead of failing the allocation. So the program keeps one automatic arena,
// made as jemalloc starts (jemalloc_conf.cpp), and each event loop gets one of its own here, made
// before serving; from then on an allocation that cannot be served fails, as malloc's contract says.
// Where jemalloc is not linked (sanitizer builds), every call succeeds and does nothing.
// Thread-safe.
#pragma once

#include "platform/error.h"

namespace platform::allocator {

// An arena made by NewArena; the default one is the automatic arena every other thread shares.
struct Arena {
  unsigned index = 0;
  bool own = false;
};

// Starts the background thread that returns freed pages to the system.
Error Start();

// A new arena, for one thread that allocates much (an event loop).
Result<Arena> NewArena();

// Makes `arena` the calling thread's: its allocations come from there.
void Use(Arena arena);

}  // namespace platform::allocator
