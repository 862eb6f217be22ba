// What the server and the client share on the wire: a head parser that keeps fields in our own
// container (Beast's stores sizes in 16 bits and throws on long values), socket options, and the
// write that tries the socket before the event loop.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/http/headers.h"
#include "platform/task/task.h"

namespace platform::http::wire {

// Parses one head (request or reply) into our own fields; body bytes go to `sink`, or are dropped.
template <bool isRequest>
class HeadParser final : public boost::beast::http::basic_parser<isRequest> {
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

 public:
  std::string method;  // requests
  std::string target;  // requests
  int status = 0;      // replies
  int version = 11;
  Headers header;
  std::string* sink = nullptr;
  std::uint64_t bodyBytes = 0;  // body bytes parsed so far, kept or dropped

 private:
  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int code, string_view, int v, error_code&) override {
    status = code;
    version = v;
  }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    header.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body) {
    bodyBytes += body.size();
    if (sink != nullptr) sink->append(body.data(), body.size());
    return body.size();
  }
};

inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";

// How a failure while reading a body reads: a peer that closed before the body's end is
// "unexpected EOF", anything else the system's words.
inline std::string BodyReadFailure(const boost::system::error_code& ec) {
  if (ec == boost::beast::http::error::partial_message || ec == boost::asio::error::eof) return std::string(kUnexpectedEof);
  return ec.message();
}

// TCP keep-alive probes every `seconds`, and no Nagle delay.
inline void SetKeepAlive(boost::asio::ip::tcp::socket& socket, int seconds) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  int fd = socket.native_handle();
#if defined(TCP_KEEPIDLE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &seconds, sizeof seconds);
#endif
#if defined(TCP_KEEPINTVL)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#endif
}

// Writes what `socket` takes at once, never waiting (the socket is in non-blocking mode), and
// returns what is left for async_write. Most writes fit the socket's buffer and so skip a trip
// through the event loop's queue. A full buffer is no error: all is left. A sequence of one buffer
// goes out by a plain send, which costs the kernel less than a gather (Asio gathers any sequence
// but a lone buffer).
template <class Buffers>
boost::beast::buffers_suffix<Buffers> WriteNow(boost::asio::ip::tcp::socket& socket, const Buffers& parts,
                                               boost::system::error_code& ec) {
  boost::beast::buffers_suffix<Buffers> rest(parts);
  auto first = boost::asio::buffer_sequence_begin(parts);
  auto last = boost::asio::buffer_sequence_end(parts);
  const bool one = first != last && std::next(first) == last;
  rest.consume(one ? socket.write_some(boost::asio::const_buffer(*first), ec) : socket.write_some(parts, ec));
  if (ec == boost::asio::error::would_block) ec = {};
  return rest;
}

// Writes all of `parts`: what the socket takes at once inline (WriteNow), the rest as it drains.
// Returns the failure, if any, and the bytes written, as async_write does. A write the socket takes
// at once costs this one coroutine frame and no trip through the loop; on the server's reply path
// it takes the place of a coroutine of the caller's own, so a reply costs no extra frame.
template <class Buffers>
Task<std::tuple<boost::system::error_code, std::size_t>> Write(boost::asio::ip::tcp::socket& socket, Buffers parts) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto rest = WriteNow(socket, parts, ec);
  const std::size_t now = asio::buffer_size(parts) - asio::buffer_size(rest);
  if (ec || asio::buffer_size(rest) == 0) co_return std::tuple(ec, now);
  auto [failure, later] = co_await asio::async_write(socket, rest, asio::as_tuple(asio::use_awaitable));
  co_return std::tuple(failure, now + later);
}

}  // namespace platform::http::wire
