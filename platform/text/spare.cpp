#include "platform/text/spare.h"

#include <array>

namespace platform::text {
namespace {

constexpr std::size_t kSpares = 4;
constexpr std::size_t kSpareLimit = 16 * 1024;

// Set once the thread's spares are destroyed, at its exit: plain data, so readable after that.
thread_local bool gone = false;

struct Spares {
  std::array<std::string, kSpares> kept;
  std::size_t count = 0;
  ~Spares() { gone = true; }
};

// Never inlined: a coroutine that resumes on another thread must not reuse the address it computed
// on the first one.
[[gnu::noinline]] Spares* spares() {
  if (gone) return nullptr;
  static thread_local Spares own;
  return &own;
}

}  // namespace

std::string TakeSpare(std::size_t room) {
  std::string out;
  if (Spares* s = spares(); s != nullptr && s->count > 0) out = std::move(s->kept[--s->count]);
  out.clear();
  out.reserve(room);
  return out;
}

void GiveSpare(std::string&& bytes) {
  if (bytes.capacity() <= std::string().capacity() || bytes.capacity() > kSpareLimit) return;
  Spares* s = spares();
  if (s == nullptr || s->count == kSpares) return;
  s->kept[s->count++] = std::move(bytes);
}

}  // namespace platform::text
