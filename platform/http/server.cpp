#include "platform/http/server.h"

#include "platform/http/connection.h"
#include "platform/http/linger.h"
#include "platform/http/open_connections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

#include "platform/http/framing.h"
#include "platform/http/wire.h"
#include "platform/log/log.h"
#include "platform/output/output.h"
#include "platform/metrics/metrics.h"
#include "platform/process/startup.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeadLimit = (1u << 20) + 4096;  // 1 MiB of head plus 4 KiB of slack
constexpr std::size_t kReadSize = 65536;  // the most one read takes into the buffer
constexpr std::size_t kBufferLimit = kHeadLimit + kReadSize;
constexpr std::size_t kLengthLimit = 2048;           // larger bodies are chunked
constexpr std::uint64_t kDrainLimit = 256 * 1024;    // unread body discarded after a handler
constexpr std::uint64_t kOptionsBodyLimit = 4096;    // body read and discarded for OPTIONS "*"
constexpr int kKeepAliveSeconds = 180;
constexpr std::size_t kIdleBuffer = 2048;  // kept across requests: small heads need no new one
constexpr std::size_t kTraceLimit = 64 * 1024;
constexpr auto kStopLimit = std::chrono::seconds(10);  // a drain ends by then, cutting what still runs
constexpr auto kStopPoll = std::chrono::milliseconds(5);

auto redirected(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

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
  std::string_view reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  if (reason == "<unknown-status>") return "status code " + std::to_string(status);
  return std::string(reason);
}

std::string addressText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

// One connection: its requests, one after another.
class Connection final : public BodySource {
 public:
  Connection(tcp::socket socket, Handler front, OpenConnections& open)
      : socket_(std::move(socket)), front_(front), buffer_(kBufferLimit), open_(open) {}
  ~Connection() override { open_.Leave(member_); }

  Task<void> Serve() {
    error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) co_return;
    remoteAddr_ = addressText(peer);
    wire::SetKeepAlive(socket_, kKeepAliveSeconds);
    socket_.non_blocking(true, ec);  // so that writes and reads can be tried without waiting
    open_.Join(member_, socket_);
    for (;;) {
      // A request whose first bytes are in is in flight, draining or not: it is answered, with
      // "Connection: close" once draining. What the client pipelined after it stays unread.
      if (buffer_.size() == 0) {
        bool draining = !open_.Idle(member_);
        bool arrived = draining ? readArrived() : co_await awaitRequest();
        open_.Busy(member_);
        if (!arrived) break;
      }
      if (!co_await serveOne()) break;
    }
    open_.Linger(member_);
    co_await LingeringClose(socket_);
    open_.Leave(member_);
  }

  Task<Error> ReadBody(std::string& out, std::uint64_t limit) override {
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec = co_await send(asio::buffer(kContinue));
      if (ec) {
        broken_ = true;
        co_return Error(ec.message());
      }
    }
    // A declared length lets the body land in one allocation, not in a series of doubling
    // copies that cost twice its size at the peak.
    if (auto declared = parser_->content_length()) out.reserve(std::min(*declared, limit + 1));
    co_return co_await readBody(&out, limit);
  }

 private:
  // Reads body bytes into `out` (or drops them) until the body ends or more than `limit` came.
  Task<Error> readBody(std::string* out, std::uint64_t limit) {
    const std::uint64_t start = parser_->bodyBytes;
    parser_->sink = out;
    while (!parser_->is_done() && !broken_) {
      error_code ec;
      co_await beast::http::async_read_some(socket_, buffer_, *parser_, redirected(ec));
      if (ec) {
        broken_ = true;
        parser_->sink = nullptr;
        co_return Error(wire::BodyReadFailure(ec));
      }
      if (parser_->bodyBytes - start > limit) break;
    }
    parser_->sink = nullptr;
    co_return Error();
  }

  // Reads the next request head and parses it, leaving what follows it in `buffer_`. Empty lines
  // before the request line are dropped, folded lines are joined before the parser sees them, and
  // every byte read while looking for the end of the head counts toward kHeadLimit. A line ended
  // by LF alone is refused as soon as it is in: such a head never ends.
  Task<error_code> readHead(wire::HeadParser<true>& parser) {
    std::size_t dropped = 0;  // empty lines before the request line
    std::size_t scanned = 0;  // bytes at the front of the buffer known to hold no end of head
    std::size_t checked = 0;  // bytes at the front of the buffer known to hold no bare LF
    for (;;) {
      std::string_view data = buffered();
      if (scanned == 0) {
        std::size_t blank = 0;
        while (data.substr(blank, 2) == "\r\n") blank += 2;
        buffer_.consume(blank);
        dropped += blank;
        data = buffered();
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
        char* head = static_cast<char*>(buffer_.data().data());
        ServeMinorVersionAs11(head, end);
        std::size_t unfolded = Unfold(head, end);
        if (unfolded < end) {  // the head moves up against what follows it
          std::memmove(head + (end - unfolded), head, unfolded);
          buffer_.consume(end - unfolded);
        }
        error_code ec;
        std::size_t used = parser.put(asio::buffer(buffer_.data().data(), unfolded), ec);
        if (!ec && !parser.is_header_done()) ec = beast::http::error::need_more;
        if (!ec) buffer_.consume(used);
        co_return ec;
      }
      if (dropped + data.size() > kHeadLimit) co_return beast::http::error::header_limit;
      if (data != "\r") scanned = data.size();  // a lone CR may begin an empty line

      std::size_t room = beast::read_size(buffer_, kReadSize);
      if (room == 0) co_return beast::http::error::buffer_overflow;
      error_code ec;
      std::size_t n = co_await socket_.async_read_some(buffer_.prepare(room), redirected(ec));
      buffer_.commit(n);
      if (ec) co_return ec == asio::error::eof && buffer_.size() > 0 ? beast::http::error::partial_message : ec;
    }
  }

  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // The first line of what is buffered: the request line of a head that failed to parse.
  std::string_view bufferedLine() const {
    std::string_view data = buffered();
    return data.substr(0, data.find("\r\n"));
  }

  // Waits for the first bytes of the next request; false when the peer closed or the read failed
  // before any came, or a drain woke the wait with nothing come, which ends the connection without
  // a reply. The wait happens here, in a small frame, so that an idle connection holds none of a
  // request's state; nor a large buffer.
  Task<bool> awaitRequest() {
    error_code ec;
    if (buffer_.capacity() > kIdleBuffer) {
      buffer_.shrink_to_fit();
      co_await socket_.async_wait(tcp::socket::wait_read, redirected(ec));
      co_return ec == asio::error::operation_aborted ? readArrived() : !ec;
    }
    std::size_t n = co_await socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)), redirected(ec));
    buffer_.commit(n);
    if (ec == asio::error::operation_aborted) co_return readArrived();
    co_return !ec || n > 0;
  }

  // Takes what has arrived of the next request without waiting; false when nothing has.
  bool readArrived() {
    error_code ec;
    std::size_t n = socket_.read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)), ec);
    buffer_.commit(n);
    return n > 0;
  }

  // Serves one request; false when the connection is to be closed.
  Task<bool> serveOne() {
    wire::HeadParser<true> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    parser_ = &parser;
    error_code ec = co_await readHead(parser);
    metrics_.Started();
    if (ec) {
      if (ec == beast::http::error::header_limit || ec == beast::http::error::buffer_overflow)
        co_await writeRaw(plainError(431, "Request Header Fields Too Large"));
      else if (ec == beast::http::error::bad_version && LaterMajorVersion(bufferedLine()))
        co_await writeRaw(plainError(505, "HTTP Version Not Supported"));
      else if (ec != beast::http::error::partial_message &&
               ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category())
        co_await writeRaw(plainError(400, "Bad Request"));
      co_return false;
    }

    BodyFraming framing = RequestBodyFraming(parser.header);
    if (framing == BodyFraming::Invalid || (framing == BodyFraming::Chunked && !parser.chunked())) {
      co_await writeRaw(plainError(400, "Bad Request"));
      co_return false;
    }
    if (framing == BodyFraming::Unsupported) {
      co_await writeRaw(plainError(501, "Not Implemented"));
      co_return false;
    }

    std::size_t hosts = parser.header.Count("Host");
    if (parser.version >= 11 && hosts == 0) {
      co_await writeRaw(plainError(400, "Bad Request: missing required Host header"));
      co_return false;
    }
    if (hosts > 1) {
      co_await writeRaw(plainError(400, "Bad Request: too many Host headers"));
      co_return false;
    }
    if (hosts == 1 && !ValidHost(parser.header.Get("Host"))) {
      co_await writeRaw(plainError(400, "Bad Request: malformed Host header"));
      co_return false;
    }
    std::optional<Url> url = ParseTarget(parser.method, parser.target);
    if (!url) {
      co_await writeRaw(plainError(400, "Bad Request"));
      co_return false;
    }

    std::string_view expect = parser.header.Get("Expect");
    expectContinue_ = false;
    sentContinue_ = false;
    if (!expect.empty()) {
      if (EqualFold(expect, "100-continue")) {
        expectContinue_ = parser.version >= 11;  // an HTTP/1.0 client waits for no interim reply
      } else {
        co_await writeRaw(plainError(417, "Expectation Failed"));
        co_return false;
      }
    }

    // A chunked HTTP/1.0 request may have passed an intermediary that did not take it as chunked.
    bool keepAlive = parser.keep_alive() && !(framing == BodyFraming::Chunked && parser.version < 11);
    Request request(std::move(parser.method), std::move(parser.target), parser.version, std::move(*url),
                    std::move(parser.header), this);
    ResponseWriter writer;
    bool closeAfter = !keepAlive;

    if (request.Target() == "*") {
      if (request.Method() == "OPTIONS") {
        writer.Header().Set("Content-Length", "0");
        Error drained = co_await readBody(nullptr, kOptionsBodyLimit);
        if (drained || !parser.is_done() || parser.bodyBytes > kOptionsBodyLimit) closeAfter = true;
      } else {
        if (request.Version() >= 11) writer.Header().Set("Connection", "close");
        writer.WriteHeader(400);
      }
    } else if (request.Method() != "CONNECT" && !IsCleanPath(request.URL().Path)) {
      redirect(writer, request);
    } else if (request.Method() == "CONNECT" && request.URL().Path.empty()) {
      ReplyError(writer, "404 page not found", 404);
    } else {
      std::string failure;
      try {
        metrics_.Dispatched();
        co_await front_(writer, request);
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown exception";
      }
      // Nothing of a finished request stays readable: the next dispatch starts with an empty context.
      if (task::Local* local = task::CurrentLocal()) local->Clear();
      if (!failure.empty() || broken_) {
        if (!failure.empty()) co_await logPanic(failure);
        co_return false;
      }
    }

    if (!parser.is_done() && !broken_) {
      // Whatever the handler left unread must not be taken for the next request.
      if (expectContinue_ && !sentContinue_) {
        closeAfter = true;
      } else {
        Error drained = co_await readBody(nullptr, kDrainLimit);
        if (drained || !parser.is_done()) closeAfter = true;
      }
    }
    if (broken_ || open_.Draining()) closeAfter = true;
    parser_ = nullptr;

    co_return co_await writeReply(request, writer, closeAfter) && !closeAfter;
  }

  static void redirect(ResponseWriter& w, const Request& r) {
    std::string location = EscapePath(CleanPath(r.URL().Path));
    if (!r.URL().RawQuery.empty()) location.append("?").append(r.URL().RawQuery);
    w.Header().Set("Location", location);
    bool get = r.Method() == "GET";
    if (get || r.Method() == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(301);
    if (get) {
      std::string body = "<a href=\"";
      for (char c : location) {
        switch (c) {
          case '<': body += "&lt;"; break;
          case '>': body += "&gt;"; break;
          case '&': body += "&amp;"; break;
          case '\'': body += "&#39;"; break;
          case '"': body += "&#34;"; break;
          default: body.push_back(c);
        }
      }
      body += "\">Moved Permanently</a>.\n\n";
      w.Write(body);
    }
  }

  // Frames and sends the reply; false when the write failed. `closeAfter` may be set here too.
  Task<bool> writeReply(const Request& request, ResponseWriter& writer, bool& closeAfter) {
    int status = writer.Status();
    Headers& header = writer.SentHeader();
    std::string& body = writer.Body();
    bool isHead = request.Method() == "HEAD";
    bool bodyAllowed = !((status >= 100 && status < 200) || status == 204 || status == 304);
    bool http11 = request.Version() >= 11;

    std::string contentLength;  // the line we add, when we frame by length
    bool chunked = false;
    if (header.Has("Content-Length")) {
      if (!isHead && std::to_string(body.size()) != header.Get("Content-Length"))
        header.Set("Content-Length", std::to_string(body.size()));
    } else if (!bodyAllowed || (isHead && body.empty())) {
    } else if (body.size() <= kLengthLimit) {
      contentLength = std::to_string(body.size());
    } else if (isHead) {
    } else if (http11) {
      chunked = true;
    } else {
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

    std::string head;
    head.reserve(160 + 64 * lines.size());
    head.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ").append(std::to_string(status)).append(" ");
    head.append(statusText(status)).append("\r\n");
    for (const Headers::Line* line : lines) appendHeaderLine(head, line->first, line->second);
    if (closeAfter && http11) head.append("Connection: close\r\n");
    if (!closeAfter && !http11) head.append("Connection: keep-alive\r\n");
    if (chunked) head.append("Transfer-Encoding: chunked\r\n");
    head.append("Date: ").append(httpDate()).append("\r\n");
    if (!contentLength.empty()) head.append("Content-Length: ").append(contentLength).append("\r\n");
    head.append("\r\n");

    std::array<asio::const_buffer, 3> parts;
    std::size_t count = 0;
    char chunkSize[24];
    if (isHead || !bodyAllowed || body.empty()) {
      parts[count++] = asio::buffer(head);
    } else if (chunked) {
      int n = std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", body.size());
      head.append(chunkSize, static_cast<std::size_t>(n));
      parts[count++] = asio::buffer(head);
      parts[count++] = asio::buffer(body);
      parts[count++] = asio::buffer(std::string_view("\r\n0\r\n\r\n"));
    } else {
      parts[count++] = asio::buffer(head);
      parts[count++] = asio::buffer(body);
    }
    std::span<const asio::const_buffer> reply(parts.data(), count);
    error_code ec;
    auto rest = wire::WriteNow(socket_, reply, ec);  // inline rather than through send(): no coroutine frame
    if (!ec && asio::buffer_size(rest) > 0) co_await asio::async_write(socket_, rest, redirected(ec));
    metrics_.Answered(request.Method(), status);
    co_return !ec;
  }

  // Writes all of `parts`: what the socket takes at once inline, the rest as it drains.
  template <class Buffers>
  Task<error_code> send(const Buffers& parts) {
    error_code ec;
    auto rest = wire::WriteNow(socket_, parts, ec);
    if (!ec && asio::buffer_size(rest) > 0) co_await asio::async_write(socket_, rest, redirected(ec));
    co_return ec;
  }

  static std::string plainError(int status, std::string_view text) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
    reply += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    reply += std::to_string(status) + " ";
    reply += text;
    return reply;
  }

  Task<void> writeRaw(std::string bytes) {
    (void)co_await send(asio::buffer(bytes));
    metrics_.Answered(parser_->method, std::atoi(bytes.c_str() + 9));  // the status plainError wrote
  }

  Task<void> logPanic(const std::string& failure) {
    std::string trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    if (trace.size() > kTraceLimit) trace.resize(kTraceLimit);
    std::string line = "http: panic serving " + remoteAddr_ + ": " + failure + "\n" + trace;
    co_await log::Write(line);
  }

  tcp::socket socket_;
  Handler front_;
  beast::flat_buffer buffer_;
  OpenConnections& open_;  // the server's, or one of its own for a connection served alone
  OpenConnections::Member member_;
  std::string remoteAddr_;
  wire::HeadParser<true>* parser_ = nullptr;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool broken_ = false;  // the connection failed mid-request: nothing more can be read from it
  metrics::Connection metrics_;
};

bool temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::connection_reset ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

std::string durationText(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1)) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

Task<void> serveConnection(tcp::socket socket, Handler front, OpenConnections& open) {
  try {
    Connection connection(std::move(socket), front, open);
    co_await connection.Serve();
  } catch (const std::exception& e) {
    log::Print(std::string("http: connection failed: ") + e.what());
  }
}

std::string counted(std::size_t n, std::string_view noun) {
  std::string text = std::to_string(n);
  text.append(" ").append(noun);
  if (n != 1) text.append("s");
  return text;
}

// What the accept loop and the stop share. Both run on one strand, so the acceptor is only ever
// touched by one thread at a time. Only the stop closes it: once closed, its errors are no failure.
struct Listener {
  explicit Listener(asio::io_context& loop) : acceptor(loop) {}
  tcp::acceptor acceptor;
  OpenConnections open;
  Error ending;  // why serving ended; none after a whole drain
};

Task<void> acceptLoop(Listener& listener, Handler front) {
  using std::chrono::milliseconds;
  tcp::acceptor& acceptor = listener.acceptor;
  milliseconds delay{0};
  asio::steady_timer timer(acceptor.get_executor());
  // Each connection lives on one loop, taken in turn: its reads, writes and wake-ups stay there.
  std::span<asio::io_context* const> loops = task::Loops();
  std::size_t next = 0;
  for (;;) {
    error_code ec;
    asio::io_context& home = *loops[next];
    tcp::socket socket(home);
    try {
      socket = co_await acceptor.async_accept(home, redirected(ec));
    } catch (const std::bad_alloc&) {  // no memory for the operation: a temporary failure like ENOMEM
      ec = asio::error::no_memory;
    }
    if (!acceptor.is_open()) co_return;
    if (ec) {
      error_code ignored;
      std::string text = "accept tcp " + addressText(acceptor.local_endpoint(ignored)) + ": accept4: ";
      if (temporary(ec)) {
        delay = delay.count() == 0 ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
        try {
          log::Print("http: Accept error: " + text + ec.message() + "; retrying in " + durationText(delay));
        } catch (const std::bad_alloc&) {  // the line is lost, not the accept loop
        }
        timer.expires_after(delay);
        co_await timer.async_wait(redirected(ec));
        if (!acceptor.is_open()) co_return;
        continue;
      }
      listener.ending = Error(text + ec.message());
      task::StopLoops();
      co_return;
    }
    delay = milliseconds(0);
    next = (next + 1) % loops.size();
    try {
      task::Spawn(serveConnection(std::move(socket), front, listener.open), home);
    } catch (const std::bad_alloc&) {  // no memory for the connection: it closes, the others go on
    }
  }
}

// The first SIGTERM: stop accepting, close the idle connections, let the busy ones finish their
// request, and stop the loop when none is left, their lingering closes included, or the limit has
// passed. Only requests still open at the limit count as cut: a linger holds no request.
Task<void> stopOnTerm(asio::signal_set& signals, Listener& listener) {
  error_code ec;
  co_await signals.async_wait(redirected(ec));
  if (ec) co_return;
  signals.remove(SIGTERM, ec);  // back to the default action: a second SIGTERM ends the process at once
  listener.acceptor.close(ec);
  metrics::Draining();
  log::Print("http: draining " + counted(listener.open.Drain(), "connection"));

  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  output::FinishBy(deadline);  // pending output at exit gets what is left of the drain's limit
  while (!listener.open.Ended() && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(kStopPoll);
    co_await poll.async_wait(redirected(ec));
  }
  std::size_t cut = listener.open.Count();
  if (cut == 0)
    log::Print("http: drained");
  else
    listener.ending = Error("http: drain not finished after " + std::to_string(kStopLimit.count()) + "s; cutting " +
                            counted(cut, "request"));
  task::StopLoops();
}

}  // namespace

Task<void> ServeConnection(tcp::socket socket, Handler front) {
  OpenConnections alone;
  co_await serveConnection(std::move(socket), front, alone);
}

Error ListenAndServe(std::uint16_t port, Handler front, Interfaces on) {
  asio::io_context& loop = task::Loop();
  Listener listener(loop);
  tcp::acceptor& acceptor = listener.acceptor;
  error_code ec;
  const bool loopback = on == Interfaces::Loopback;
  const std::string name =
      std::string("listen tcp ") + (loopback ? "127.0.0.1" : "") + ":" + std::to_string(port) + ": ";
  tcp::endpoint endpoint =
      loopback ? tcp::endpoint(asio::ip::address_v4::loopback(), port) : tcp::endpoint(tcp::v6(), port);
  acceptor.open(endpoint.protocol(), ec);
  // Every local interface: IPv6 and IPv4 on one socket where the system has IPv6, IPv4 otherwise.
  if (!ec && !loopback) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec && !loopback) {
    acceptor = tcp::acceptor(loop);
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Error(name + "socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error(name + "bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(name + "listen: " + ec.message());

  asio::signal_set signals(loop, SIGTERM);
  process::Serving();  // a SIGTERM held since start-up reaches `signals` now
  auto strand = asio::make_strand(loop);
  asio::co_spawn(strand, acceptLoop(listener, front), asio::detached);
  asio::co_spawn(strand, stopOnTerm(signals, listener), asio::detached);
  task::RunLoops();
  return listener.ending;
}

}  // namespace platform::http
