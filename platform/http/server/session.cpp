#include "platform/http/server/session.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "platform/http/connection.h"
#include "platform/http/linger.h"
#include "platform/http/server/defaults.h"
#include "platform/http/server/endpoint_text.h"
#include "platform/http/server/head.h"
#include "platform/http/server/panic.h"
#include "platform/http/server/reply.h"
#include "platform/http/server/request_checks.h"
#include "platform/http/wire.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/task/turn.h"

namespace platform::http::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint64_t kDrainLimit = 256 * 1024;  // unread body discarded after a handler
constexpr int kKeepAliveSeconds = 180;
constexpr std::size_t kIdleBuffer = 2048;  // kept across requests: small heads need no new one
// Waits begun by other connections of a loop since a connection's last that tell the loop is busy.
// Below two the turn comes too soon for the next request to be in.
constexpr std::uint64_t kBusyLoop = 2;
// A connection on a busy loop reads its client's core at its 16th turn, and at every 1024th after.
constexpr std::uint32_t kFirstRegroup = 16;
constexpr std::uint32_t kRegroupEvery = 1024;

auto redirected(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// How many times a connection of this thread's loop has begun waiting for its next request. Never
// inlined: a coroutine must not keep an address computed on another thread.
[[gnu::noinline]] std::uint64_t& waitsHere() {
  static thread_local std::uint64_t waits = 0;
  return waits;
}

// One connection: its requests, one after another.
class Connection final : public BodySource {
 public:
  Connection(tcp::socket socket, FrontHandler front, OpenConnections& open, Placed* placed = nullptr)
      : socket_(std::move(socket)), front_(front), buffer_(kBufferLimit), open_(open), placed_(placed) {}
  ~Connection() override { open_.Leave(member_); }

  Task<void> Serve() {
    error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) co_return;
    remoteAddr_ = EndpointText(peer);
    wire::SetKeepAlive(socket_, kKeepAliveSeconds);
    socket_.non_blocking(true, ec);  // so that writes and reads can be tried without waiting
    open_.Join(member_, socket_);
    if (placed_ && placed_->arriving) open_.Arrived();
    for (;;) {
      // A request whose first bytes are in is in flight, draining or not: it is answered, with
      // "Connection: close" once draining. What the client pipelined after it stays unread.
      if (buffer_.size() == 0) {
        if (placed_ && moveAway()) co_return;
        // The wait for the next request's first bytes happens in this frame, which the connection
        // holds anyway: an idle connection holds no other, and none of a request's state.
        bool arrived = false;
        if (!open_.Idle(member_)) {
          arrived = readArrived();
        } else if (buffer_.capacity() > kIdleBuffer) {
          // A large buffer is let go of before a wait that may be long; the bytes are read after it.
          buffer_.shrink_to_fit();
          ec.clear();
          co_await socket_.async_wait(tcp::socket::wait_read, redirected(ec));
          arrived = ec == asio::error::operation_aborted ? readArrived() : !ec;
        } else {
          std::optional<bool> settled;
          if (busyLoop()) {
            co_await task::NextTurn(turnGroup());
            settled = afterTurn();
          }
          if (settled) {
            arrived = *settled;
          } else {
            ec.clear();
            std::size_t n =
                co_await socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)), redirected(ec));
            buffer_.commit(n);
            arrived = ec == asio::error::operation_aborted ? readArrived() : !ec || n > 0;
          }
        }
        open_.Busy(member_);
        if (!arrived) break;
      }
      if (!co_await serveOne()) break;
    }
    open_.Linger(member_);
    co_await LingeringClose(socket_);
    open_.Leave(member_);
  }

  // The socket's descriptor, no longer any loop's, when the connection ended by moving to the loop
  // placed_ names now; -1 otherwise.
  int handedOver() const { return handedOver_; }

  Task<Error> ReadBody(std::string& out, std::uint64_t limit) override {
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, written] = co_await wire::Write(socket_, asio::buffer(kContinue));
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

  // Whether this connection's turn comes after those of others of its loop that began waiting for
  // their next request since its own last wait: then the loop is busy. Asio tries a read before it
  // waits, and right after a reply the next request is seldom in yet, so that try finds nothing and
  // costs a call. On a busy loop the read takes its turn after the others' instead, by when the
  // next request has mostly come, and is made right there (afterTurn), which costs one call and
  // none of the work of an operation of Asio's. An idle loop reads at once.
  bool busyLoop() {
    std::uint64_t& waits = waitsHere();
    const bool busy = waits - lastWait_ >= kBusyLoop;
    lastWait_ = ++waits;
    return busy;
  }

  // The group this connection takes its turns in: the core its packets come in on, which on
  // loopback is the client thread's, so that the connections of one client thread on this loop are
  // answered one after another. Read again now and then: a client's threads settle on their cores
  // after they have connected, and may move later.
  std::uint8_t turnGroup() {
    if (turnsTaken_++ % kRegroupEvery == kFirstRegroup) {
      const int core = IncomingCore(socket_.native_handle());
      group_ = core < 0 ? 0 : static_cast<std::uint8_t>(core);  // cores 256 apart share a group
    }
    return group_;
  }

  // After the turn: true when bytes came, false when the peer closed or the read failed, or a drain
  // began meanwhile (which found nothing of this connection's to wake) and nothing came; nothing
  // when the request is still to be waited for.
  std::optional<bool> afterTurn() {
    if (open_.Draining()) return readArrived();
    error_code ec;
    if (readNow(ec) > 0) return true;
    if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
    return std::nullopt;
  }

  // Takes what has arrived of the next request without waiting; false when nothing has.
  bool readArrived() {
    error_code ec;
    return readNow(ec) > 0;
  }

  // Reads what has arrived without waiting: none, with would_block, when nothing has.
  std::size_t readNow(error_code& ec) {
    std::size_t n = socket_.read_some(buffer_.prepare(beast::read_size(buffer_, kReadSize)), ec);
    buffer_.commit(n);
    return n;
  }

  // Between two requests, on a loop that holds more than its share: the socket leaves this loop
  // for the one the placement names. Not while draining: the drain has counted it here.
  bool moveAway() {
    if (open_.Draining()) return false;
    std::optional<std::size_t> to = placed_->placement->MoveFrom(placed_->place);
    if (!to) return false;
    placed_->place.loop = *to;  // counted there from now on, whatever happens
    error_code ec;
    open_.Depart(member_);
    int fd = socket_.release(ec);
    if (ec) {  // a system that cannot release a socket: it stays here, counted there until it closes
      open_.Join(member_, socket_);
      open_.Arrived();
      return false;
    }
    handedOver_ = fd;
    return true;
  }

  // Serves one request; false when the connection is to be closed. Its state is split between this
  // frame (the head) and answer's (the reply): Asio takes a frame from its per-thread cache only
  // when it holds at most 1020 bytes, and either half stays well within that, so that a request
  // takes no frame from the heap.
  Task<bool> serveOne() {
    wire::HeadParser<true> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    parser_ = &parser;
    // The head is mostly in already: then it is parsed here, with no frame of the reader's.
    HeadReader reader;
    std::optional<error_code> settled = reader.Take(buffer_, parser);
    error_code ec = settled ? *settled : co_await reader.Read(socket_, buffer_, parser);
    metrics_.Started();
    if (ec) {
      if (std::optional<Refusal> refusal = RefusalOf(ec, FirstLine(buffer_))) co_await refuse(*refusal);
      co_return false;
    }

    expectContinue_ = false;
    sentContinue_ = false;
    std::variant<Admitted, Refusal> checked = CheckRequest(parser, this);
    if (const Refusal* refusal = std::get_if<Refusal>(&checked)) {
      co_await refuse(*refusal);
      co_return false;
    }
    Admitted& admitted = std::get<Admitted>(checked);
    expectContinue_ = admitted.expectContinue;
    co_return co_await answer(admitted.request, parser, admitted.keepAlive ? AfterReply::KeepOpen : AfterReply::Close);
  }

  // Answers an admitted request: the default handler set or the front handler, the unread body
  // drained, and the framed reply; false when the connection is to be closed.
  Task<bool> answer(Request& request, wire::HeadParser<true>& parser, AfterReply asked) {
    ResponseWriter writer;
    bool closeAfter = asked == AfterReply::Close;

    switch (AnswerByItself(request, writer)) {
      case Answer::AfterTheBody: {
        Error drained = co_await readBody(nullptr, kOptionsBodyLimit);
        if (drained || !parser.is_done() || parser.bodyBytes > kOptionsBodyLimit) closeAfter = true;
        break;
      }
      case Answer::Given: break;
      case Answer::Front: {
        // The guard runs here rather than in a coroutine of its own: that would be one more frame
        // for every request.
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
          if (!failure.empty()) co_await LogPanic(remoteAddr_, failure);
          co_return false;
        }
        break;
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

    // Written here, not in a coroutine of its own: a reply the socket takes at once costs no frame
    // and no trip through the loop; only what is left waits for the socket to drain.
    FramedReply reply = FrameReply(request, writer, closeAfter ? AfterReply::Close : AfterReply::KeepOpen);
    error_code failed;
    auto rest = wire::WriteNow(socket_, reply.Buffers(), failed);
    if (!failed && asio::buffer_size(rest) > 0)
      std::tie(failed, std::ignore) = co_await asio::async_write(socket_, rest, asio::as_tuple(asio::use_awaitable));
    metrics_.Answered(request.Method(), writer.Status());
    co_return !failed && reply.after == AfterReply::KeepOpen;
  }

  Task<void> refuse(const Refusal& refusal) {
    std::string bytes = PlainError(refusal.status, refusal.text);
    (void)co_await wire::Write(socket_, asio::buffer(bytes));
    metrics_.Answered(parser_->method, refusal.status);
  }

  tcp::socket socket_;
  FrontHandler front_;
  beast::flat_buffer buffer_;
  OpenConnections& open_;  // the server's, or one of its own for a connection served alone
  OpenConnections::Member member_;
  Placed* placed_;  // null for a connection the listener did not place
  int handedOver_ = -1;
  std::string remoteAddr_;
  std::uint64_t lastWait_ = 0;  // waitsHere() when this connection last began to wait
  std::uint32_t turnsTaken_ = 0;
  std::uint8_t group_ = 0;  // turnGroup()'s
  wire::HeadParser<true>* parser_ = nullptr;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool broken_ = false;  // the connection failed mid-request: nothing more can be read from it
  metrics::Connection metrics_;
};

// A connection that moved goes on on the loop it is counted on now, in a task of its own; false,
// with the descriptor closed, when it cannot.
bool goOnThere(int fd, FrontHandler front, OpenConnections& open, Placed& placed) {
  try {
    asio::io_context& there = *task::Loops()[placed.place.loop];
    tcp::socket next(there);
    error_code ec;
    next.assign(placed.protocol, fd, ec);
    if (!ec) {
      fd = -1;  // the socket owns it
      placed.arriving = true;
      task::Spawn(ServePlaced(std::move(next), front, open, placed), there);
      return true;
    }
  } catch (const std::bad_alloc&) {  // no memory to go on with it: it closes, the others go on
  }
  if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace

Task<void> ServePlaced(tcp::socket socket, FrontHandler front, OpenConnections& open, Placed placed) {
  int fd = -1;
  try {
    Connection connection(std::move(socket), front, open, &placed);
    co_await connection.Serve();
    fd = connection.handedOver();
  } catch (const std::exception& e) {
    log::Print(std::string("http: connection failed: ") + e.what());
  }
  if (fd >= 0 && goOnThere(fd, front, open, placed)) co_return;
  if (fd >= 0) open.Arrived();  // it never will
  placed.placement->Left(placed.place);
}

Task<void> ServeConnection(tcp::socket socket, FrontHandler front, OpenConnections& open) {
  try {
    Connection connection(std::move(socket), front, open);
    co_await connection.Serve();
  } catch (const std::exception& e) {
    log::Print(std::string("http: connection failed: ") + e.what());
  }
}

}  // namespace platform::http::server

namespace platform::http {

Task<void> ServeConnection(boost::asio::ip::tcp::socket socket, FrontHandler front) {
  OpenConnections alone;
  co_await server::ServeConnection(std::move(socket), front, alone);
}

}  // namespace platform::http
