// Micro-benchmark of the output writer: N threads, each running a loop of its own as the service's
// loops do, printing 100-byte lines through one Writer to /dev/null. Its backlog bound is set far
// past what the threads can pile up, so what is timed is the print, not a wait for room. Back to
// back, this is the lock's worst case: under load a loop prints once per request, some 10 µs apart.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "platform/output/writer.h"

namespace {

using platform::output::Writer;

std::string uncounted(int, std::size_t) { return ""; }

Writer& sharedWriter() {
  static auto* writer = new Writer({.backlog = std::size_t{1} << 30, .drop = std::size_t{1} << 31}, uncounted);
  return *writer;
}

void PrintFromLoops(benchmark::State& state) {
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Writer& writer = sharedWriter();
  std::string line(99, 'x');
  line += '\n';
  boost::asio::io_context loop(1);
  boost::asio::co_spawn(
      loop,
      [&]() -> platform::Task<void> {
        for (auto _ : state) co_await writer.Write(devNull, line);
      },
      boost::asio::detached);
  loop.run();
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) writer.Flush();
}
BENCHMARK(PrintFromLoops)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
