// Request framing: what a request head must hold before the server takes its body and serves it.
//
//   BodyFraming f = RequestBodyFraming(header);  // Chunked, Plain, or a reply: 400 or 501
//   ValidHost("example.com:8081");               // true; "a b" is false
//   size = Unfold(head, size);                   // folded header lines joined into one line each
//   BareLineFeed("GET / HTTP/1.1\nHost: x", 0);  // 14: a line ended by LF alone
//   ServeMinorVersionAs11(head, size);           // "GET / HTTP/1.2" is read as "GET / HTTP/1.1"
//
// Pure functions over bytes already read; they allocate nothing.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/http/headers.h"

namespace platform::http {

// How a request's body is delimited, from its Transfer-Encoding and Content-Length lines.
enum class BodyFraming {
  Plain,        // no Transfer-Encoding: by Content-Length, or no body
  Chunked,      // Transfer-Encoding is exactly "chunked"
  Unsupported,  // ends in "chunked", but with a coding before it or parameters: 501
  Invalid,      // the final coding is not "chunked", or both lines are present: 400
};
BodyFraming RequestBodyFraming(const Headers& header);

// A Host value: host and optional port, only bytes an authority may hold. An empty value is valid.
bool ValidHost(std::string_view value);

// True for a request line that names a later major version of the protocol ("... HTTP/2.0").
bool LaterMajorVersion(std::string_view requestLine);

// The position of the first line feed at or after `from` with no carriage return before it, or npos.
// Such a line end never makes the CRLF CRLF that ends a head, so a head holding one is refused.
std::size_t BareLineFeed(std::string_view data, std::size_t from);

// A later minor version of HTTP/1 is served as the highest one spoken here: the request line at the
// start of `head` ("... HTTP/1.2" to "... HTTP/1.9") is rewritten to "... HTTP/1.1" in place.
void ServeMinorVersionAs11(char* head, std::size_t size);

// Joins folded header lines (a line break followed by blanks) in place, the way a parser of folded
// values reads them: the trimmed pieces of one value, one blank between each. `head` runs from the
// request line to the blank line that ends the head; returns its new length (never longer).
std::size_t Unfold(char* head, std::size_t size);

}  // namespace platform::http
