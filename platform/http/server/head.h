// The head reader: reads the next request head off a connection and parses it.
//
//   HeadReader reader;
//   auto settled = reader.Take(buffer, parser);  // what is buffered settles most heads, with no wait
//   error_code ec = settled ? *settled : co_await reader.Read(socket, buffer, parser);
//   // on success parser.header etc.; on failure:
//   std::string_view line = FirstLine(buffer);   // the request line of a failed head
//
// Empty lines before the request line are dropped, folded lines are joined and HTTP/1.2 to 1.9 are
// read as HTTP/1.1 before the parser sees them. Every byte read while looking for the end of the
// head counts toward kHeadLimit (header_limit, or buffer_overflow, past it); a line ended by LF
// alone fails as bad_line_ending as soon as it is in. On success what follows the head (a body, the
// next request) stays in `buffer`. Reads at most kReadSize at a time.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http/wire.h"
#include "platform/task/task.h"

namespace platform::http::server {

inline constexpr std::uint32_t kHeadLimit = (1u << 20) + 4096;  // 1 MiB of head plus 4 KiB of slack
inline constexpr std::size_t kReadSize = 65536;                 // the most one read takes into the buffer
inline constexpr std::size_t kBufferLimit = kHeadLimit + kReadSize;

// One head's reading, begun on what is buffered and, when that is not all of it, read on.
class HeadReader {
 public:
  // What the buffer holds settles the head, parsed (no error) or failed; nothing when more bytes
  // must come first.
  std::optional<boost::system::error_code> Take(boost::beast::flat_buffer& buffer, wire::HeadParser<true>& parser);
  // Reads until the head is settled. Its frame is needed only when the head is not all in.
  Task<boost::system::error_code> Read(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                       wire::HeadParser<true>& parser);

 private:
  std::size_t dropped_ = 0;  // empty lines before the request line
  std::size_t scanned_ = 0;  // bytes at the front of the buffer known to hold no end of head
  std::size_t checked_ = 0;  // bytes at the front of the buffer known to hold no bare LF
};


// What `buffer` holds, as text.
inline std::string_view Buffered(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// The first line of what is buffered: the request line of a head that failed to parse.
inline std::string_view FirstLine(const boost::beast::flat_buffer& buffer) {
  std::string_view data = Buffered(buffer);
  return data.substr(0, data.find("\r\n"));
}

}  // namespace platform::http::server
