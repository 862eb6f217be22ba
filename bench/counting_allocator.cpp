#include "bench/counting_allocator.h"

#include <jemalloc/jemalloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

namespace counting {
namespace {

std::atomic<std::uint64_t> calls{0};
std::atomic<std::uint64_t> bytes{0};
std::atomic<std::uint64_t> news{0};

void counted(std::size_t size) {
  calls.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(size, std::memory_order_relaxed);
}

// jemalloc's own calls take no size 0, and no alignment below a pointer's.
void* allocate(std::size_t size, int flags) {
  counted(size);
  void* p = mallocx(size == 0 ? 1 : size, flags);
  if (p == nullptr) errno = ENOMEM;
  return p;
}

int alignFlag(std::size_t align) { return MALLOCX_ALIGN(align < alignof(void*) ? alignof(void*) : align); }
bool powerOfTwo(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

void* newOrThrow(std::size_t size, int flags) {
  news.fetch_add(1, std::memory_order_relaxed);
  void* p = allocate(size, flags);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* newOrNull(std::size_t size, int flags) noexcept {
  news.fetch_add(1, std::memory_order_relaxed);
  return allocate(size, flags);
}

}  // namespace

Count Now() {
  return {calls.load(std::memory_order_relaxed), bytes.load(std::memory_order_relaxed),
          news.load(std::memory_order_relaxed)};
}

}  // namespace counting

using counting::alignFlag;
using counting::allocate;

extern "C" {

void* malloc(std::size_t size) noexcept { return allocate(size, 0); }

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return allocate(count * size, MALLOCX_ZERO);
}

// realloc(p, 0) frees p and gives null, as glibc's does.
void* realloc(void* p, std::size_t size) noexcept {
  if (p == nullptr) return allocate(size, 0);
  if (size == 0) {
    dallocx(p, 0);
    return nullptr;
  }
  counting::counted(size);
  void* moved = rallocx(p, size, 0);
  if (moved == nullptr) errno = ENOMEM;
  return moved;
}

void* aligned_alloc(std::size_t align, std::size_t size) noexcept {
  if (!counting::powerOfTwo(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return allocate(size, alignFlag(align));
}

void* memalign(std::size_t align, std::size_t size) noexcept { return aligned_alloc(align, size); }

void* valloc(std::size_t size) noexcept { return aligned_alloc(4096, size); }

int posix_memalign(void** out, std::size_t align, std::size_t size) noexcept {
  if (!counting::powerOfTwo(align) || align % sizeof(void*) != 0) return EINVAL;
  void* p = allocate(size, alignFlag(align));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"

// Every form of operator new: jemalloc defines each of them, so each is replaced here. The matching
// deletes stay jemalloc's, which frees what mallocx gave.
void* operator new(std::size_t size) { return counting::newOrThrow(size, 0); }
void* operator new[](std::size_t size) { return counting::newOrThrow(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counting::newOrNull(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counting::newOrNull(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) {
  return counting::newOrThrow(size, alignFlag(static_cast<std::size_t>(align)));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return counting::newOrThrow(size, alignFlag(static_cast<std::size_t>(align)));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counting::newOrNull(size, alignFlag(static_cast<std::size_t>(align)));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counting::newOrNull(size, alignFlag(static_cast<std::size_t>(align)));
}
