#include "platform/allocator/allocator.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

// jemalloc's control interface; absent (null) when the program is not linked with jemalloc.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace platform::allocator {
Error Start() {
  if (mallctl == nullptr) return Error();
  bool on = true;
  // jemalloc says only that it failed (EFAULT), whatever kept the thread from being made.
  if (mallctl("background_thread", nullptr, nullptr, &on, sizeof on) != 0)
    return Error("allocator: cannot start its background thread");
  return Error();
}

Result<Arena> NewArena() {
  if (mallctl == nullptr) return Arena{};
  unsigned index = 0;
  std::size_t size = sizeof index;
  if (int code = mallctl("arenas.create", &index, &size, nullptr, 0))
    return Error(std::string("allocator: cannot make an arena: ") + std::strerror(code));
  return Arena{.index = index, .own = true};
}

void Use(Arena arena) {
  if (mallctl == nullptr || !arena.own) return;
  // The arena exists, so binding to it cannot fail.
  (void)mallctl("thread.arena", nullptr, nullptr, &arena.index, sizeof arena.index);
}

}  // namespace platform::allocator
