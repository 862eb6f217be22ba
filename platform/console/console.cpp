#include "platform/console/console.h"

#include <unistd.h>

#include <cerrno>

namespace platform::console {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

}  // namespace platform::console
