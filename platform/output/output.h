// Output: the process's standard output and standard error, written off the event loop.
//
//   if (Error err = output::Start()) fail(err);         // at start-up: a failure is a start-up failure
//   co_await output::Write(output::Stream::Out, text);  // a task's print: may wait for room
//   output::WriteNow(output::Stream::Err, line);        // code that cannot wait
//   output::FinishBy(drainDeadline);                    // a drain: the exit waits no later than this
//   output::Finish();                                   // before the process ends
//
// Each stream has a Writer (writer.h) of its own, with a backlog of its own, so a stalled reader of
// one never holds the other's lines. When both descriptors reach one reader (the same pipe, file or
// terminal), one Writer serves both, so that the bytes of each call still arrive whole.
//
// Each backlog is bounded by kBacklogLimit: a task that writes into a full backlog waits without
// holding a thread, while requests that write nothing go on. WriteNow never waits; past
// kDropLimit its line is dropped and counted, and once the stream takes bytes again one line, in
// the log's format, tells how many were lost:
//   "log: 1234 lines dropped while standard error was stalled"
// ("standard output" for the other stream; each WriteNow counts as one line).
//
// At exit, pending output gets a bounded time: Finish waits until everything is written or the
// deadline passes, the one FinishBy gave (a drain's limit) or else one second, and never less than
// kFinishFloor, so that the last line on a stream that moves is not lost. Finish runs at std::exit,
// on std::terminate, and from log::Exit, log::Fatal and log::Panic before they end the process.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/error.h"
#include "platform/task/task.h"

namespace platform::output {

enum class Stream { Out, Err };

// Bytes taken but not yet written on one stream, past which Write waits.
constexpr std::size_t kBacklogLimit = 1 << 20;
// Past which WriteNow drops its line.
constexpr std::size_t kDropLimit = 4 * kBacklogLimit;
// The exit's wait for pending output when no drain gave a deadline.
constexpr std::chrono::milliseconds kFinishLimit{1000};
// The least time the exit leaves pending output, whatever the deadline.
constexpr std::chrono::milliseconds kFinishFloor{100};

// Makes the writers' threads. Call it first in main: without a writer the service cannot run, so a
// failure is a start-up failure. Without it, the first write starts them; when they cannot be made
// then, each call writes in place, on the caller's thread.
[[nodiscard]] Error Start();

// Await it in the statement that calls it: `bytes` must stay valid until it resumes.
[[nodiscard]] Task<void> Write(Stream stream, std::string_view bytes);
// Never waits; drops the line past kDropLimit.
void WriteNow(Stream stream, std::string_view bytes);
// Bytes taken and not yet written, on both streams.
std::size_t Backlog();
// Blocks until everything taken so far is written, without a bound: for tests.
void Flush();

// The process is to end by `deadline`: the exit's wait for pending output ends then, rather than
// kFinishLimit after the exit begins. Never waits. The earliest deadline given stands.
void FinishBy(std::chrono::steady_clock::time_point deadline);
// Waits until everything taken so far is written or the exit's deadline passes; true when
// everything went out.
bool Finish();

}  // namespace platform::output
