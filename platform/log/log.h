// Logging facility: every line the system logs goes through here.
//
//   log::Print("listening");            // 2026/12/20 22:38:12 listening\n
//   log::Fatal(err);                    // the line, then exit status 1
//   log::Panic(err);                    // the line, then a crash report, then exit status 2
//
// A line is the local date (YYYY/MM/DD), a blank, the local time (HH:MM:SS), a blank and the
// message, with a line feed added unless the message already ends with one. No level, prefix or
// source position. Each line leaves the process whole, in one write(2) to standard error, under
// the facility's own lock, so lines of concurrent callers never mix. Thread-safe.
#pragma once

#include <string_view>

namespace platform::log {

void Print(std::string_view message);

// Writes the line and exits with status 1.
[[noreturn]] void Fatal(std::string_view message);

// Writes the line, then a crash report on standard error whose first line is "panic: " followed
// by the same text and whose rest is a stack trace, and exits with status 2.
[[noreturn]] void Panic(std::string_view message);

// Takes one stack trace so the first real one (a crash, a failing handler) is fast.
void WarmUp();

}  // namespace platform::log
