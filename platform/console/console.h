// Console: diagnostic output of handlers on standard output.
//
//   std::string line = user->Name + "\n";
//   co_await console::Print(line);
//
// A print is handed to the output writer (platform/output) and leaves the process whole, in one
// write(2), after every print the same task made before it; the prints of concurrent requests may
// alternate but never mix. When standard output's backlog of unwritten prints is full, the print
// waits for room without holding a thread; log lines, on standard error, have a backlog of their
// own. Nothing is added: a line feed is the caller's to write.
#pragma once

#include <string_view>

#include "platform/task/task.h"

namespace platform::console {

// Await it in the statement that calls it: `text` must stay valid until it resumes.
[[nodiscard]] Task<void> Print(std::string_view text);

}  // namespace platform::console
