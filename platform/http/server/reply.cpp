#include "platform/http/server/reply.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace platform::http::server {
namespace {

constexpr std::size_t kLengthLimit = 2048;  // larger bodies are chunked

// "Date: Sun, 20 Dec 2026 22:38:12 GMT\r\n", formatted once a second per thread.
std::string_view dateLine() {
  thread_local std::time_t last = 0;
  thread_local char text[48];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &utc);
    last = now;
  }
  return {text, length};
}

// A number's decimal digits, on the stack: no string made for them.
class Decimal {
 public:
  explicit Decimal(std::int64_t n) : size_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, n).ptr - digits_)) {}
  std::string_view Text() const { return {digits_, size_}; }

 private:
  char digits_[24];
  std::size_t size_;
};

// Appends "200 OK": the code, a blank and its reason ("status code 299" for a code without one).
void appendStatus(std::string& out, int status) {
  namespace http = boost::beast::http;
  Decimal digits(status);
  std::string_view code = digits.Text();
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(code).push_back(' ');
  if (reason == "<unknown-status>")
    out.append("status code ").append(code);
  else
    out.append(reason);
}

// "HTTP/1.1 200 OK\r\n". A thread keeps the last one it made: most replies repeat it.
std::string_view statusLine(int version, int status) {
  thread_local int lastVersion = 0;
  thread_local int lastStatus = 0;
  thread_local std::string line;
  if (version != lastVersion || status != lastStatus) {
    line = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    appendStatus(line, status);
    line.append("\r\n");
    lastVersion = version;
    lastStatus = status;
  }
  return line;
}

// A value goes out whole in one copy; CR and LF, which would end the line inside it, are rare
// enough to be looked for first and turned to blanks byte by byte only when there.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos)
    out.append(value);
  else
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

}  // namespace

boost::container::static_vector<boost::asio::const_buffer, 3> FramedReply::Buffers() const {
  boost::container::static_vector<boost::asio::const_buffer, 3> parts;
  parts.push_back(boost::asio::buffer(head));
  if (!body.empty()) parts.push_back(boost::asio::buffer(body));
  if (chunked) parts.push_back(boost::asio::buffer(std::string_view("\r\n0\r\n\r\n")));
  return parts;
}

FramedReply FrameReply(const Request& request, ResponseWriter& writer, AfterReply after) {
  FramedReply reply;
  bool closeAfter = after == AfterReply::Close;
  int status = writer.Status();
  Headers& header = writer.SentHeader();
  std::string& body = writer.Body();
  bool isHead = request.Method() == "HEAD";
  bool bodyAllowed = !((status >= 100 && status < 200) || status == 204 || status == 304);
  bool http11 = request.Version() >= 11;

  // The body's delimiter: the handler's Content-Length, made true; else, for a reply that may
  // carry a body and says something of it, ours for a short body, and for a long one chunks to
  // HTTP/1.1 and the end of the connection to HTTP/1.0 (a HEAD reply of a long body gets none).
  const Decimal length(static_cast<std::int64_t>(body.size()));
  // What the handler's lines say of the framing, read in one walk (most replies say nothing of it);
  // a name's first line counts.
  bool hasLength = false, lengthTrue = false, hasConnection = false, connectionClose = false, hasCoding = false;
  for (const auto& [name, value] : header.Lines()) {
    if (EqualFold(name, "Content-Length")) {
      if (!hasLength) lengthTrue = value == length.Text();
      hasLength = true;
    } else if (EqualFold(name, "Connection")) {
      if (!hasConnection) connectionClose = EqualFold(value, "close");
      hasConnection = true;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      hasCoding = true;
    }
  }

  std::string_view contentLength;  // the length we add, when we frame by length
  bool chunked = false;
  if (hasLength) {
    if (!isHead && !lengthTrue) header.Set("Content-Length", length.Text());
  } else if (bodyAllowed && !(isHead && body.empty())) {
    if (body.size() <= kLengthLimit)
      contentLength = length.Text();
    else if (!isHead && http11)
      chunked = true;
    else if (!isHead)
      closeAfter = true;  // an HTTP/1.0 client reads such a body to the end of the connection
  }
  if (hasCoding) header.Del("Transfer-Encoding");
  if (connectionClose) closeAfter = true;
  if (hasConnection) header.Del("Connection");

  // In name order; lines under one name keep theirs. A reply has a handful: sorted in place.
  boost::container::small_vector<const Headers::Line*, 16> lines;
  for (const Headers::Line& line : header.Lines()) {
    auto at = std::upper_bound(lines.begin(), lines.end(), &line,
                               [](const Headers::Line* a, const Headers::Line* b) { return a->first < b->first; });
    lines.insert(at, &line);
  }

  // A short body is copied in after the head: the reply then goes out as one buffer, by a plain
  // send, for less than the copy saves the kernel.
  const bool sent = !isHead && bodyAllowed && !body.empty();
  const bool bodyInHead = sent && !chunked && body.size() <= kLengthLimit;
  std::string& head = reply.head;
  head = text::TakeSpare(160 + 64 * lines.size() + (bodyInHead ? body.size() : 0));
  head.append(statusLine(request.Version(), status));
  for (const Headers::Line* line : lines) appendHeaderLine(head, line->first, line->second);
  if (closeAfter && http11) head.append("Connection: close\r\n");
  if (!closeAfter && !http11) head.append("Connection: keep-alive\r\n");
  if (chunked) head.append("Transfer-Encoding: chunked\r\n");
  head.append(dateLine());
  if (!contentLength.empty())
    head.append("Content-Length: ").append(contentLength).append("\r\n\r\n");
  else
    head.append("\r\n");

  if (bodyInHead) {
    head.append(body);
  } else if (sent) {
    if (chunked) {
      char chunkSize[24];
      int n = std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", body.size());
      head.append(chunkSize, static_cast<std::size_t>(n));
    }
    reply.body = body;
    reply.chunked = chunked;
  }
  reply.after = closeAfter ? AfterReply::Close : AfterReply::KeepOpen;
  return reply;
}

std::string PlainError(int status, std::string_view text) {
  std::string reply(statusLine(11, status));
  reply += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  reply.append(Decimal(status).Text()) += " ";
  reply += text;
  return reply;
}

}  // namespace platform::http::server
