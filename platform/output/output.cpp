#include "platform/output/output.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "platform/output/writer.h"

namespace platform::output {
namespace {

std::terminate_handler previousTerminate = nullptr;

[[noreturn]] void finishThenTerminate() {
  Finish();
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

// Never destroyed: it must outlive every thread that may still write while the process ends.
Writer& processWriter() {
  static Writer* writer = [] {
    auto* made = new Writer(kBacklogLimit);
    std::atexit(Finish);
    previousTerminate = std::set_terminate(finishThenTerminate);
    return made;
  }();
  return *writer;
}

int descriptor(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

Task<void> Write(Stream stream, std::string_view bytes) { return processWriter().Write(descriptor(stream), bytes); }

void WriteNow(Stream stream, std::string_view bytes) { processWriter().WriteNow(descriptor(stream), bytes); }

std::size_t Backlog() { return processWriter().Backlog(); }

void Flush() { processWriter().Flush(); }

void Finish() { processWriter().Finish(); }

}  // namespace platform::output
