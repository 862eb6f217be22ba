#include "platform/process/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "platform/allocator/allocator.h"
#include "platform/http/lookup.h"
#include "platform/log/log.h"
#include "platform/output/output.h"
#include "platform/task/task.h"

namespace platform::process {
namespace {

constexpr std::size_t kReserve = 64 << 10;

std::atomic<bool> begun{false};
std::atomic<bool> serving{false};
pthread_t servingThread;  // written before `serving` is set, read after

// Memory set aside at Begin and given back when memory runs out before serving, so that the line
// saying so can still be made.
std::atomic<void*> reserve{nullptr};

// One line, then status 2. When even that line cannot be made, or there is no writer to take it
// (its thread is what failed), it goes to standard error as it is, with its time.
[[noreturn]] void fail(const char* what, const char* detail = "") {
  try {
    log::Print(std::string("start-up: ") + what + detail);
  } catch (...) {
    char line[512];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::size_t n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
    int more = std::snprintf(line + n, sizeof line - n, "start-up: %s%s\n", what, detail);
    if (more > 0) n = std::min(sizeof line - 1, n + static_cast<std::size_t>(more));
    (void)!::write(STDERR_FILENO, line, n);
    std::_Exit(2);
  }
  log::Exit(2);
}
[[noreturn]] void fail(const std::string& what) { fail(what.c_str()); }

void outOfMemory() {
  std::free(reserve.exchange(nullptr));
  std::set_new_handler(nullptr);  // should the line find no memory either: bad_alloc, then the plain line
  fail("out of memory");
}

// Standard input, output and error open, on /dev/null where they were not.
void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one: those below it are open by now.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) std::_Exit(2);  // not even /dev/null: nowhere to say so
  }
}

sigset_t termSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes every SIGTERM: before serving it ends the process; after, it goes to the serving thread,
// which no longer holds it, so the server's handler sees it (and the default action, once the
// drain has given SIGTERM back to it, ends the process).
void watchTerm() {
  const sigset_t term = termSet();
  for (;;) {
    int signal = 0;
    if (sigwait(&term, &signal) != 0) continue;
    if (serving.load(std::memory_order_acquire)) {
      // Not to end that thread: it alone does not hold SIGTERM, so the process's handler runs there.
      pthread_kill(servingThread, SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread)
      continue;
    }
    log::Print("stopped by SIGTERM before serving");
    log::Exit(0);
  }
}

// Every thread's stack reserves RLIMIT_STACK of address space (8 MiB as usual) unless told
// otherwise; the service's threads run coroutines, whose frames are on the heap, and need a
// fraction of that. Under an address-space limit the difference is what the requests get.
void smallerThreadStacks() {
#if defined(__GLIBC__)
  constexpr std::size_t kStack = 2 << 20;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) != 0) return;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&attributes, &size) == 0 && size > kStack &&
      pthread_attr_setstacksize(&attributes, kStack) == 0)
    pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
#endif
}

}  // namespace

void Begin() {
  // Held before any thread is made, so that every thread holds it.
  const sigset_t term = termSet();
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  openStandardDescriptors();
  smallerThreadStacks();
  reserve.store(std::malloc(kReserve));
  std::set_new_handler(outOfMemory);
  // The writers and their threads: every line below goes through them.
  if (Error err = output::Start()) fail(err.Text());
  try {
    std::thread(watchTerm).detach();
  } catch (const std::system_error& e) {
    fail("signal thread: ", e.what());
  }
  begun.store(true);
  if (Error err = allocator::Start()) fail(err.Text());
  if (Error err = task::StartLoops()) fail(err.Text());
  if (Error err = task::StartBlockingPool()) fail(err.Text());
  if (Error err = http::StartLookups()) fail(err.Text());
}

void Serving() {
  if (!begun.load()) return;
  std::set_new_handler(nullptr);  // from here memory that runs out ends what met it, not start-up
  std::free(reserve.exchange(nullptr));
  servingThread = pthread_self();
  serving.store(true, std::memory_order_release);
  const sigset_t term = termSet();
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
}

}  // namespace platform::process
