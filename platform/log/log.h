// Logging facility: every line the system logs goes through here.
//
//   log::WarmUp();                          // first in main
//   co_await log::Write("lookup failed");  // 2026/12/20 22:38:12 lookup failed\n
//   log::Print("listening");                // the same, from code that cannot wait
//   log::Fatal(err);                        // the line, then exit status 1
//   log::Exit(0);                           // what is pending, then exit status 0
//   log::Panic(err);                        // the line, then a crash report, then exit status 2
//
// A line is the local date (YYYY/MM/DD), a blank, the local time (HH:MM:SS), a blank and the
// message, with a line feed added unless the message already ends with one (line.h). No level,
// prefix or source position. Each line is handed whole to the output writer (platform/output),
// under its lock, and leaves the process in one write(2) to standard error, so lines of concurrent
// callers never mix. Thread-safe.
//
// Standard error's backlog is bounded: Write, for tasks, waits for room without holding a thread;
// every line a request logs goes through it. Print never waits: it is for code that cannot wait
// (plain functions, the accept loop, exit paths) and for rare lines. While standard error is
// stalled it may pass the bound, up to a hard cap; past that its lines are dropped and counted,
// and one line tells how many once the stream moves (platform/output). Exit, Fatal and Panic give
// what is pending a bounded time (output::Finish), then end the process all the same.
#pragma once

#include <string_view>

#include "platform/task/task.h"

namespace platform::log {

// Await it in the statement that calls it.
[[nodiscard]] Task<void> Write(std::string_view message);

void Print(std::string_view message);

// Writes the line and exits with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Writes what is still pending, within output::Finish's bound, then ends the process with `status`
// at once: nothing is torn down (the loop's tasks, the database pool), so nothing can run into a
// half-destroyed object.
[[noreturn]] void Exit(int status);

// Writes the line, then a crash report on standard error whose first line is "panic: " followed
// by the same text and whose rest is a stack trace, and exits with status 2.
[[noreturn]] void Panic(std::string_view message);

// Call it first in main. Starts the output writer's threads (output::Start), and takes one stack
// trace so the first real one (a crash, a failing handler) is fast. A writer that cannot start is
// a start-up failure: its line goes straight to standard error, and the exit status is 2.
void WarmUp();

}  // namespace platform::log
