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

Task<error_code> ReadHead(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, wire::HeadParser<true>& parser) {
  std::size_t dropped = 0;  // empty lines before the request line
  std::size_t scanned = 0;  // bytes at the front of the buffer known to hold no end of head
  std::size_t checked = 0;  // bytes at the front of the buffer known to hold no bare LF
  for (;;) {
    std::string_view data = Buffered(buffer);
    if (scanned == 0) {
      std::size_t blank = 0;
      while (data.substr(blank, 2) == "\r\n") blank += 2;
      buffer.consume(blank);
      dropped += blank;
      data = Buffered(buffer);
      checked = 0;
    }
    std::size_t end = data.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
    const bool ends = end != std::string_view::npos && dropped + end + 4 <= kHeadLimit;
    // Only bytes of this head, within the limit: what follows it is a body or the next request.
    const std::size_t headRoom = kHeadLimit - std::min<std::size_t>(dropped, kHeadLimit);
    const std::size_t ours = ends ? end + 4 : std::min(data.size(), headRoom);
    if (BareLineFeed(data.substr(0, ours), checked) != std::string_view::npos)
      co_return beast::http::error::bad_line_ending;
    checked = ours;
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
      if (!ec && !parser.is_header_done()) ec = beast::http::error::need_more;
      if (!ec) buffer.consume(used);
      co_return ec;
    }
    if (dropped + data.size() > kHeadLimit) co_return beast::http::error::header_limit;
    if (data != "\r") scanned = data.size();  // a lone CR may begin an empty line

    std::size_t room = beast::read_size(buffer, kReadSize);
    if (room == 0) co_return beast::http::error::buffer_overflow;
    error_code ec;
    std::size_t n =
        co_await socket.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return ec == asio::error::eof && buffer.size() > 0 ? beast::http::error::partial_message : ec;
  }
}

}  // namespace platform::http::server
