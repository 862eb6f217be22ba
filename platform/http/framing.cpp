/*
 * Judges a request's head and tidies it in place: how the body is delimited, which bytes a host
 * may hold, how lines end and which version is named. The functions share no state. Those that
 * rewrite work inside the caller's buffer and never lengthen the text, and they take only CRLF as
 * a line break; a lone line feed is for BareLineFeed to find.
 */
#include "platform/http/framing.h"

#include "platform/text/ascii.h"

namespace platform::http {
namespace {

bool blank(char c) { return text::kBlanks.find(c) != std::string_view::npos; }

// RFC 3986 authority bytes, less user information: unreserved, sub-delims, "%", ":", "[", "]".
bool hostChar(unsigned char c) {
  if (text::IsAlpha(static_cast<char>(c)) || text::IsDigit(static_cast<char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=%:[]").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

BodyFraming RequestBodyFraming(const Headers& header) {
  // These live outside the loop, so several Transfer-Encoding lines count as one list in the order
  // received.
  bool present = false;
  std::size_t codings = 0;
  bool lastChunked = false;    // the final coding so far is "chunked"
  bool lastHasParams = false;  // ... and carries parameters
  bool chunkedBefore = false;  // "chunked" stands before the final coding
  for (const Headers::Line& line : header.Lines()) {
    if (!EqualFold(line.first, "Transfer-Encoding")) continue;
    present = true;
    std::string_view rest = line.second;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view element = text::Trim(rest.substr(0, comma));
      if (!element.empty()) {  // empty list elements are allowed, and mean nothing
        std::size_t semicolon = element.find(';');
        std::string_view name = text::Trim(element.substr(0, semicolon));
        if (!text::IsToken(name)) return BodyFraming::Invalid;
        // Must run before `lastChunked` is overwritten: in "chunked, gzip" the step for "gzip"
        // records that "chunked" came earlier.
        chunkedBefore = chunkedBefore || lastChunked;
        lastChunked = EqualFold(name, "chunked");
        lastHasParams = semicolon != std::string_view::npos;
        ++codings;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!present) return BodyFraming::Plain;
  // Tested before the 501 case, so "gzip, chunked" beside a Content-Length is Invalid, not
  // Unsupported. A Transfer-Encoding with only empty elements also ends here, as `lastChunked` is
  // still false.
  if (header.Has("Content-Length") || !lastChunked || chunkedBefore) return BodyFraming::Invalid;
  if (codings > 1 || lastHasParams) return BodyFraming::Unsupported;
  return BodyFraming::Chunked;
}

bool ValidHost(std::string_view value) {
  for (unsigned char c : value)
    if (!hostChar(c)) return false;
  return true;
}

bool LaterMajorVersion(std::string_view line) {
  if (line.size() < 9) return false;
  // The line must come without its CRLF, since the version is taken from the last nine bytes;
  // index 6 is the major digit.
  std::string_view version = line.substr(line.size() - 9);  // " HTTP/2.0"
  return version.starts_with(" HTTP/") && version[6] >= '2' && version[6] <= '9' && version.ends_with(".0");
}

std::size_t BareLineFeed(std::string_view data, std::size_t from) {
  for (std::size_t at = data.find('\n', from); at != std::string_view::npos; at = data.find('\n', at + 1))
    if (at == 0 || data[at - 1] != '\r') return at;
  return std::string_view::npos;
}

void ServeMinorVersionAs11(char* head, std::size_t size) {
  std::string_view text(head, size);
  std::size_t lineEnd = text.find("\r\n");
  // Also keeps `lineEnd - 9` below from wrapping around.
  if (lineEnd == std::string_view::npos || lineEnd < 9) return;
  std::string_view version = text.substr(lineEnd - 9, 9);  // " HTTP/1.2"
  if (version.starts_with(" HTTP/1.") && version[8] >= '2' && version[8] <= '9') head[lineEnd - 1] = '1';
}

std::size_t Unfold(char* head, std::size_t size) {
  std::string_view text(head, size);
  auto foldAt = [&](std::size_t i) {
    return i + 2 < size && head[i] == '\r' && head[i + 1] == '\n' && blank(head[i + 2]);
  };
  // The first fold; a blank-led line right after the request line is none. Most heads have none.
  std::size_t from = text.find("\r\n");
  if (from == std::string_view::npos) return size;
  do {
    from = text.find("\r\n", from + 2);
    if (from == std::string_view::npos) return size;
  } while (!foldAt(from));

  // From here `to` writes behind `from`, closing the gaps: "a: 1\r\n  2" becomes "a: 1 2".
  // Trimming back stops at the latest at the line feed ending the request line.
  std::size_t to = from;
  while (from < size) {
    if (!foldAt(from)) {
      head[to++] = head[from++];
      continue;
    }
    while (blank(head[to - 1])) --to;
    from += 2;
    while (from < size && blank(head[from])) ++from;
    // A piece with nothing but blanks adds no blank of its own, so several folds in a row still
    // leave one.
    if (from < size && head[from] != '\r') head[to++] = ' ';
  }
  return to;
}

}  // namespace platform::http
