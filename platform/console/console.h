// Console: diagnostic output of handlers on standard output.
//
//   console::Print("true\n");
//
// Each print leaves the process whole and at once, in one write(2), so the prints of concurrent
// requests may alternate but never mix. Nothing is added: a line feed is the caller's to write.
#pragma once

#include <string_view>

namespace platform::console {

void Print(std::string_view text);

// Writes all of `bytes` to the file descriptor, retrying short writes; gives up on an error.
void WriteAll(int fd, std::string_view bytes);

}  // namespace platform::console
