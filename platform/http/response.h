// ResponseWriter: what a handler writes one reply through.
//
//   w.Header().Set("Content-Type", "application/json");
//   w.WriteHeader(200);          // once; status and headers are fixed from here on
//   w.Write(body);               // appends; writes before WriteHeader imply status 200
//
// The server frames the reply after the handler returns: nothing written gives status 200 with an
// empty body; a body of at most 2048 bytes goes out with "Content-Length", a longer one chunked to
// HTTP/1.1 clients and close-delimited to HTTP/1.0 ones. A second WriteHeader is ignored and logged.
// A ResponseWriter belongs to one request; it is not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace platform::http {

class ResponseWriter {
 public:
  ResponseWriter() = default;
  // The body's buffer is kept for the thread's next encoded reply (text/spare.h).
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The header map. Changes after WriteHeader (or the first Write) do not reach the reply.
  Headers& Header() { return header_; }

  void WriteHeader(int status);
  void Write(std::string_view bytes);
  // The same, taking over `bytes` without a copy when nothing was written before.
  void Write(std::string&& bytes);
  void Write(const char* bytes) { Write(std::string_view(bytes)); }

  // For the server.
  bool Wrote() const { return status_ != 0; }
  int Status() const { return status_ == 0 ? 200 : status_; }
  Headers& SentHeader() { return Wrote() ? sent_ : header_; }
  std::string& Body() { return body_; }

 private:
  Headers header_;
  Headers sent_;
  std::string body_;
  int status_ = 0;
};

// The error reply: "Content-Type" "text/plain; charset=utf-8", "X-Content-Type-Options" "nosniff",
// the status, and the text followed by one newline as the body.
void ReplyError(ResponseWriter& w, std::string_view text, int status);

}  // namespace platform::http
