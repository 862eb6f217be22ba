/*
 * Inflates a gzip stream with one zlib state kept across Feed calls, so the header, a block or the
 * trailer may be split between pieces, and output passes through a stack buffer whose size is
 * checked against the cap before each append.
 */
#include "platform/http/client/gunzip.h"

namespace platform::http::client {

Gunzip::Gunzip() {
  stream_ = {};
  ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;  // fails only for want of memory
}

Gunzip::~Gunzip() {
  if (ready_) inflateEnd(&stream_);
}

Error Gunzip::Feed(std::string_view in, std::string& out, std::size_t cap) {
  if (!ready_) return Error("gzip: out of memory");
  if (done_ && !in.empty()) return Error();
  started_ = started_ || !in.empty();
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream_.avail_in = static_cast<uInt>(in.size());
  while (stream_.avail_in > 0 && !done_) {
    char chunk[16384];
    stream_.next_out = reinterpret_cast<Bytef*>(chunk);
    stream_.avail_out = sizeof chunk;
    int rc = inflate(&stream_, Z_NO_FLUSH);
    std::size_t produced = sizeof chunk - stream_.avail_out;
    // The subtraction is unsigned, so `out` must not be longer than `cap` on entry. With a cap of
    // 100 and 90 bytes held, 10 more fit, while 16 keep 10 and fail.
    if (produced > cap - out.size()) {
      out.append(chunk, cap - out.size());
      return Error(std::string(kBodyTooLarge));
    }
    out.append(chunk, produced);
    if (rc == Z_STREAM_END) {
      done_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error(stream_.total_out == 0 && stream_.total_in < 10 ? "gzip: invalid header" : "flate: corrupt input");
    } else if (rc == Z_BUF_ERROR && stream_.avail_out != 0) {
      break;
    }
  }
  return Error();
}

}  // namespace platform::http::client
