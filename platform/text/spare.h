// Spare strings: emptied buffers a thread keeps for reuse, so that a buffer made anew for every
// request (the encoded reply body) is not allocated anew every time.
//
//   std::string out = text::TakeSpare(256);   // empty, with room for at least 256 bytes
//   ...                                        // the bytes go out
//   text::GiveSpare(std::move(out));           // its storage waits for this thread's next TakeSpare
//
// A thread keeps at most four buffers of at most 16 KiB each; a larger one, or one more, is left to
// its owner, who frees it as usual. Both calls may be made on any thread at any time, during the
// thread's exit too (nothing is kept then). No lock: each thread has its own.
#pragma once

#include <cstddef>
#include <string>

namespace platform::text {

std::string TakeSpare(std::size_t room);
void GiveSpare(std::string&& bytes);

}  // namespace platform::text
