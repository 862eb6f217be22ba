#include "platform/http/server/reply.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>
#include <cstdio>
#include <ctime>

namespace platform::http::server {
namespace {

constexpr std::size_t kLengthLimit = 2048;  // larger bodies are chunked

// "Sun, 20 Dec 2026 22:38:12 GMT", formatted once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    last = now;
  }
  return {text, length};
}

std::string statusText(int status) {
  namespace http = boost::beast::http;
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(reason);
}

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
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
  std::string contentLength;  // the line we add, when we frame by length
  bool chunked = false;
  if (header.Has("Content-Length")) {
    if (!isHead && std::to_string(body.size()) != header.Get("Content-Length"))
      header.Set("Content-Length", std::to_string(body.size()));
  } else if (bodyAllowed && !(isHead && body.empty())) {
    if (body.size() <= kLengthLimit)
      contentLength = std::to_string(body.size());
    else if (!isHead && http11)
      chunked = true;
    else if (!isHead)
      closeAfter = true;  // an HTTP/1.0 client reads such a body to the end of the connection
  }
  header.Del("Transfer-Encoding");
  if (EqualFold(header.Get("Connection"), "close")) closeAfter = true;
  header.Del("Connection");

  // In name order; lines under one name keep theirs. A reply has a handful: sorted in place.
  boost::container::small_vector<const Headers::Line*, 16> lines;
  for (const Headers::Line& line : header.Lines()) {
    auto at = std::upper_bound(lines.begin(), lines.end(), &line,
                               [](const Headers::Line* a, const Headers::Line* b) { return a->first < b->first; });
    lines.insert(at, &line);
  }

  std::string& head = reply.head;
  head = text::TakeSpare(160 + 64 * lines.size());
  head.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ").append(std::to_string(status)).append(" ");
  head.append(statusText(status)).append("\r\n");
  for (const Headers::Line* line : lines) appendHeaderLine(head, line->first, line->second);
  if (closeAfter && http11) head.append("Connection: close\r\n");
  if (!closeAfter && !http11) head.append("Connection: keep-alive\r\n");
  if (chunked) head.append("Transfer-Encoding: chunked\r\n");
  head.append("Date: ").append(httpDate()).append("\r\n");
  if (!contentLength.empty()) head.append("Content-Length: ").append(contentLength).append("\r\n");
  head.append("\r\n");

  if (!isHead && bodyAllowed && !body.empty()) {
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
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
  reply += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  reply += std::to_string(status) + " ";
  reply += text;
  return reply;
}

}  // namespace platform::http::server
