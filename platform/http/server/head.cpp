/*
 * Finds the end of a request head in the connection's buffer, tidies the head in place and parses
 * it. Read alternates between Take and one socket read until Take settles; the counters carry over
 * between calls, so bytes already searched are not searched again from the start.
 */
#include "platform/http/server/head.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/http/framing.h"

namespace platform::http::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

std::optional<error_code> HeadReader::Take(beast::flat_buffer& buffer, wire::HeadParser<true>& parser) {
  std::string_view data = Buffered(buffer);
  if (scanned_ == 0) {
    std::size_t blank = 0;
    while (data.substr(blank, 2) == "\r\n") blank += 2;
    buffer.consume(blank);
    dropped_ += blank;
    data = Buffered(buffer);
    checked_ = 0;
  }
  // Steps back three bytes because the terminator may straddle two reads: with 100 bytes scanned
  // and "\r\n\r" at 97 to 99, the search resumes at 97 and matches once "\n" arrives.
  std::size_t end = data.find("\r\n\r\n", scanned_ < 3 ? 0 : scanned_ - 3);
  const bool ends = end != std::string_view::npos && dropped_ + end + 4 <= kHeadLimit;
  // Only bytes of this head, within the limit: what follows it is a body or the next request.
  const std::size_t headRoom = kHeadLimit - std::min<std::size_t>(dropped_, kHeadLimit);
  const std::size_t ours = ends ? end + 4 : std::min(data.size(), headRoom);
  if (BareLineFeed(data.substr(0, ours), checked_) != std::string_view::npos)
    return beast::http::error::bad_line_ending;
  checked_ = ours;
  if (ends) {
    end += 4;
    char* head = static_cast<char*>(buffer.data().data());
    ServeMinorVersionAs11(head, end);
    std::size_t unfolded = Unfold(head, end);
    if (unfolded < end) {  // the head moves up against what follows it
      std::memmove(head + (end - unfolded), head, unfolded);
      buffer.consume(end - unfolded);
    }
    error_code ec;
    std::size_t used = parser.put(asio::buffer(buffer.data().data(), unfolded), ec);
    // The whole head is in, so a parser still wanting more is a failure, not a reason to read on.
    if (!ec && !parser.is_header_done()) ec = beast::http::error::need_more;
    // Consumed on success alone, so that FirstLine still finds the request line of a failed head.
    if (!ec) buffer.consume(used);
    return ec;
  }
  if (dropped_ + data.size() > kHeadLimit) return beast::http::error::header_limit;
  if (data != "\r") scanned_ = data.size();  // a lone CR may begin an empty line
  // With no room left, Read would ask for zero bytes and loop without progress.
  if (beast::read_size(buffer, kReadSize) == 0) return beast::http::error::buffer_overflow;
  return std::nullopt;
}

Task<error_code> HeadReader::Read(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                  wire::HeadParser<true>& parser) {
  for (;;) {
    if (std::optional<error_code> settled = Take(buffer, parser)) co_return *settled;
    error_code ec;
    std::size_t n = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadSize)),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    // An end of stream with nothing buffered stays a plain eof; after part of a head it becomes
    // partial_message.
    if (ec) co_return ec == asio::error::eof&& buffer.size() > 0 ? beast::http::error::partial_message : ec;
  }
}

}  // namespace platform::http::server
