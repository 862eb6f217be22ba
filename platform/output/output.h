// Output: the process's standard output and standard error, written off the event loop.
//
//   co_await output::Write(output::Stream::Out, text);  // a task's print: may wait for room
//   output::WriteNow(output::Stream::Err, line);        // code that cannot wait
//   output::Finish();                                   // before the process ends
//
// Both streams go through one Writer (writer.h), so they never write at the same time: when they
// share a pipe, the bytes of one call still arrive whole. Its backlog is bounded by kBacklogLimit;
// a task that writes into a full backlog waits without holding a thread, while requests that
// write nothing go on. Everything taken is written before the process ends: Finish runs at
// std::exit, on std::terminate, and from log::Fatal and log::Panic before they end the process.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/task/task.h"

namespace platform::output {

enum class Stream { Out, Err };

// Bytes taken but not yet written, past which Write waits.
constexpr std::size_t kBacklogLimit = 1 << 20;

// Await it in the statement that calls it: `bytes` must stay valid until it resumes.
[[nodiscard]] Task<void> Write(Stream stream, std::string_view bytes);
// Never waits; may pass the bound.
void WriteNow(Stream stream, std::string_view bytes);
// Bytes taken and not yet written, on both streams.
std::size_t Backlog();
// Blocks until everything taken so far is written.
void Flush();
// Flush for a process that is ending (see Writer::Finish).
void Finish();

}  // namespace platform::output
