// Gunzip: inflates a gzip body as its bytes arrive, into a bounded string.
//
//   Gunzip g;
//   for (std::string_view piece : pieces)                  // as they are read
//     if (Error e = g.Feed(piece, out, cap)) return e;     // "flate: corrupt input", ...
//   bool whole = g.Complete();                            // false: the stream was cut short
//
// Bytes after the end of the gzip stream are ignored. An inflater that could not be set up (no
// memory) fails every Feed with "gzip: out of memory". `out` never grows past `cap`: inflating past
// it fails with "http: response body too large", the first `cap` bytes kept.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http::client {

inline constexpr std::string_view kBodyTooLarge = "http: response body too large";

class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Appends what `in` inflates to; fails on corrupt data or output past `cap`.
  Error Feed(std::string_view in, std::string& out, std::size_t cap);
  // True when the stream ended, or nothing was fed.
  bool Complete() const { return done_ || !started_; }

 private:
  z_stream stream_;
  bool ready_ = false;  // the inflater was set up
  bool done_ = false;
  bool started_ = false;
};

}  // namespace platform::http::client
