// The reply writer's bytes: a handler's reply framed for the wire, and the raw error replies.
//
//   FramedReply reply = FrameReply(request, writer, AfterReply::KeepOpen);
//   co_await wire::Write(socket, reply.Buffers());  // then close if reply.after == AfterReply::Close
//   std::string bytes = PlainError(400, "Bad Request");
//
// Framing: a handler's Content-Length is made true to the body (HEAD replies keep theirs); else a
// body of at most 2048 bytes gets one, a longer one is chunked to HTTP/1.1 and close-delimited to
// HTTP/1.0; 1xx, 204 and 304 carry no body. Header lines go out in name order (a name's lines in
// theirs), CR and LF in values turned to blanks, then Connection, Transfer-Encoding, Date and our
// Content-Length. "Connection: close" in the handler's headers closes the connection after the
// reply. The Date text is formatted once a second per thread. The buffers point into the reply and
// the writer's body: both must outlive the write.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/container/static_vector.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/text/spare.h"

namespace platform::http::server {

// What becomes of the connection after a reply.
enum class AfterReply { KeepOpen, Close };

struct FramedReply {
  FramedReply() = default;
  FramedReply(FramedReply&&) = default;
  FramedReply& operator=(FramedReply&&) = default;
  // The head's buffer is kept for the thread's next reply (text/spare.h): a reply's head takes no
  // allocation once the thread has framed one.
  ~FramedReply() { text::GiveSpare(std::move(head)); }

  std::string head;        // status line to blank line, then a short body or the chunk's size line
  std::string_view body;   // a body too long to copy into the head; else empty
  bool chunked = false;    // the body goes as one chunk and the last chunk
  AfterReply after = AfterReply::KeepOpen;

  boost::container::static_vector<boost::asio::const_buffer, 3> Buffers() const;
};

// Frames the reply `writer` holds to `request`; may change its header lines. `after` is what the
// request asked for; the reply's framing or its headers may turn it into Close.
FramedReply FrameReply(const Request& request, ResponseWriter& writer, AfterReply after);

// A raw error reply, sent before closing: HTTP/1.1 `status`, text/plain, "Connection: close", and
// the body "<status> <text>".
std::string PlainError(int status, std::string_view text);

}  // namespace platform::http::server
