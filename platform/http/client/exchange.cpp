#include "platform/http/client/exchange.h"

#include <algorithm>
#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <span>
#include <vector>

#include "platform/http/client/dial.h"
#include "platform/http/client/gunzip.h"
#include "platform/http/client/pool.h"
#include "platform/text/ascii.h"
#include "platform/text/base64.h"

// GCC 12 pairs the coroutine frames' allocation (Asio's recycling allocator, inlined into
// awaitable_frame_base::operator new) with the sized operator delete that frees them and reports a
// mismatch that is not there (GCC bug 109224). Only some files' inlining shows it (client.cpp too).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::http::client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto kContinueTimeout = std::chrono::seconds(1);
constexpr int kMaxInformational = 5;  // 1xx replies before the final one
constexpr std::string_view kUserAgent = "rota-http-client/1.0";

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return text::IsControl(c) && c != '\t'; });
}

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

class ReplyImpl final : public Reply {
 public:
  ReplyImpl(std::unique_ptr<Conn> c, std::unique_ptr<wire::HeadParser<false>> parser, bool gunzip, bool reusable,
            std::optional<Clock::time_point> deadline)
      : conn_(std::move(c)), parser_(std::move(parser)), gunzip_(gunzip), reusable_(reusable), deadline_(deadline) {
    if (gunzip_) {
      parser_->header.Del("Content-Encoding");
      parser_->header.Del("Content-Length");
    }
  }
  int Status() const override { return parser_->status; }
  const Headers& Header() const override { return parser_->header; }

  Task<Error> ReadBody(std::string& out) override {
    if (!conn_) co_return Error();
    Error failure;
    if (!deadline_) {
      failure = co_await readAll(out);
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor, *deadline_);
      auto first = co_await (readAll(out) || timer.async_wait(kAsTuple));
      failure = first.index() == 0 ? std::get<0>(std::move(first)) : Error(std::string(kTimeoutReadingBody));
    }
    if (!failure && reusable_ && parser_->keep_alive() && parser_->is_done()) Pool().Put(std::move(conn_));
    conn_.reset();
    co_return failure;
  }

 private:
  // Reads to the body's end into `out`; the connection stays here for ReadBody to release.
  Task<Error> readAll(std::string& out) {
    // A plain body goes straight to `out`; a gzip one through the inflater.
    std::optional<Gunzip> inflater;
    if (gunzip_) inflater.emplace();
    std::string raw;
    parser_->sink = inflater ? &raw : &out;
    const std::size_t cap = out.size() + kMaxReplyBody;
    Error failure;
    while (!parser_->is_done()) {
      error_code ec = co_await conn_->ReadSome(*parser_);
      if (ec) failure = Error(wire::BodyReadFailure(ec));
      if (inflater && !raw.empty()) {
        Error bad = inflater->Feed(raw, out, cap);
        raw.clear();
        if (bad) failure = std::move(bad);
      } else if (out.size() > cap) {
        // One read takes at most a buffer's worth, so this is never far past the bound.
        out.resize(cap);
        failure = Error(std::string(kBodyTooLarge));
      }
      if (failure) break;
    }
    if (!failure && inflater && !inflater->Complete()) failure = Error(std::string(wire::kUnexpectedEof));
    parser_->sink = nullptr;
    co_return failure;
  }

  std::unique_ptr<Conn> conn_;
  std::unique_ptr<wire::HeadParser<false>> parser_;
  bool gunzip_;
  bool reusable_;
  std::optional<Clock::time_point> deadline_;
};

// A parser for the next reply head on a connection: a reply to HEAD has no body to read.
std::unique_ptr<wire::HeadParser<false>> replyParser(std::string_view method) {
  auto parser = std::make_unique<wire::HeadParser<false>>();
  parser->header_limit(1u << 20);
  parser->body_limit(boost::none);
  if (method == "HEAD") parser->skip(true);
  return parser;
}

// Dials for a waiting call and hands the outcome to the pool: to that call if nothing came back
// for it first, else to the next call waiting or to the idle list.
Task<void> dialFor(Endpoint target, std::optional<proxy::Proxy> via, std::string key, std::shared_ptr<Waiter> w) {
  Result<std::unique_ptr<Conn>> dialed = co_await Dial(target, via, std::move(key));
  Pool().Offer(w, std::move(dialed));
}

// Dials, on its own loop, for each call to `key` still waiting when its grace ends, while any call
// waits.
Task<void> watchGraces(Endpoint target, std::optional<proxy::Proxy> via, std::string key) {
  asio::steady_timer timer(task::Loop());
  for (;;) {
    std::shared_ptr<Waiter> due;
    std::optional<Clock::time_point> next = Pool().NextGrace(key, due);
    if (!next) co_return;
    if (due) {
      asio::io_context& home = due->Home();
      asio::co_spawn(home, dialFor(target, via, key, std::move(due)), asio::detached);
      continue;
    }
    timer.expires_at(*next);
    co_await timer.async_wait(kAsTuple);
  }
}

// A connection for `key` when none is idle: a new one, or (when `mayWait`) one that comes back
// first.
Task<Result<std::unique_ptr<Conn>>> newOrReturned(const Endpoint& target, const std::optional<proxy::Proxy>& via,
                                                  const std::string& key, bool mayWait) {
  if (!mayWait) co_return co_await Dial(target, via, key);
  Waiting w = Pool().Wait(key);
  std::shared_ptr<Waiter> waiter = w.waiter;
  struct Leave {
    const std::shared_ptr<Waiter>& waiter;
    ~Leave() { Pool().Forget(waiter); }
  } leave{waiter};
  if (w.dialNow) asio::co_spawn(task::Loop(), dialFor(target, via, key, std::move(w.waiter)), asio::detached);
  if (w.watch) asio::co_spawn(task::Loop(), watchGraces(target, via, key), asio::detached);
  co_return co_await waiter->Next();
}

}  // namespace

Result<RequestHead> HeadOf(const Prepared& req, const Endpoint& target, bool absolute,
                           const std::optional<proxy::Proxy>& via) {
  std::string_view method = req.method.empty() ? std::string_view("GET") : req.method;
  RequestHead out;
  std::string& head = out.text;
  head.reserve(256);
  head.append(method).append(" ");
  if (absolute) head.append(target.scheme).append("://").append(target.hostPort);
  head.append(req.url.Target()).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(target.hostPort).append("\r\n");
  if (!req.header.Has("User-Agent")) {
    head.append("User-Agent: ").append(kUserAgent).append("\r\n");
  } else if (std::string_view ua = text::Trim(req.header.Get("User-Agent")); !ua.empty()) {
    head.append("User-Agent: ").append(ua).append("\r\n");
  }
  std::size_t length = req.body ? req.body->size() : 0;
  if (length > 0 || method == "POST" || method == "PUT")
    head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");

  std::vector<std::pair<std::string_view, std::string_view>> lines;
  for (const auto& [name, value] : req.header.Lines()) {
    if (!text::IsToken(name)) return Error("net/http: invalid header field name \"" + name + "\"");
    if (!validHeaderValue(value)) return Error("net/http: invalid header field value for \"" + name + "\"");
    if (name == "Host" || name == "User-Agent" || name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Trailer")
      continue;
    lines.emplace_back(name, text::Trim(value));
  }
  std::string authorization, proxyAuthorization;
  if (req.url.userinfo && req.header.Get("Authorization").empty()) {
    authorization = "Basic " + text::Base64(req.url.User() + ":" + req.url.Password());
    lines.emplace_back("Authorization", authorization);
  }
  if (absolute && via && (!via->user.empty() || !via->password.empty())) {
    proxyAuthorization = "Basic " + text::Base64(via->user + ":" + via->password);
    lines.emplace_back("Proxy-Authorization", proxyAuthorization);
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : lines) head.append(name).append(": ").append(value).append("\r\n");
  out.gzip = req.header.Get("Accept-Encoding").empty() && req.header.Get("Range").empty() && method != "HEAD";
  if (out.gzip) head.append("Accept-Encoding: gzip\r\n");
  head.append("\r\n");
  return out;
}

Task<Result<std::unique_ptr<Reply>>> RoundTrip(const Prepared& req, std::optional<Clock::time_point> deadline) {
  Result<Endpoint> target = EndpointOf(req.url);
  if (!target.Ok()) co_return target.Failure();
  Result<std::optional<proxy::Proxy>> via =
      req.proxies == nullptr ? proxy::For(target->scheme, target->host)
                             : proxy::proxy_internal::proxyFor(*req.proxies, target->scheme, target->host);
  if (!via.Ok()) co_return via.Failure();
  std::string key = via->has_value() ? target->Key() + "|" + (*via)->Key() : target->Key();
  bool absolute = via->has_value() && (*via)->scheme != "socks5" && target->scheme == "http";
  Result<RequestHead> head = HeadOf(req, *target, absolute, *via);
  if (!head.Ok()) co_return head.Failure();
  std::string_view method = req.method.empty() ? std::string_view("GET") : req.method;
  bool expectContinue = req.body && !req.body->empty() && EqualFold(req.header.Get("Expect"), "100-continue");

  for (int attempt = 0; attempt < 2; ++attempt) {
    // A retry takes a new connection of its own: the one that failed may not be the only dead one.
    std::unique_ptr<Conn> c = attempt == 0 ? Pool().Take(key) : nullptr;  // Take skips closed ones
    if (!c) {
      Result<std::unique_ptr<Conn>> fresh = co_await newOrReturned(*target, *via, key, attempt == 0);
      if (!fresh.Ok()) co_return fresh.Failure();
      c = std::move(*fresh);
      // One handed over by the call before may have been closed right behind its last reply.
      if (c->reused && !c->StillIdle()) continue;
    }
    bool reused = c->reused;
    const std::size_t writtenBefore = c->written;
    std::string_view body = req.body ? std::string_view(*req.body) : std::string_view();
    std::array<asio::const_buffer, 2> parts{asio::buffer(head->text), asio::buffer(body.data(), body.size())};
    error_code ec = co_await c->Write(expectContinue ? std::span(parts.data(), 1) : std::span(parts.data(), 2));
    if (ec) {
      // Only a request of which nothing went out is sure not to have reached the peer.
      if (reused && c->written == writtenBefore) continue;
      co_return Error(Describe(ec));
    }
    auto parser = replyParser(method);
    bool bodySent = !expectContinue;
    int informational = 0;
    for (;;) {
      if (!bodySent) {
        asio::steady_timer timer(co_await asio::this_coro::executor, kContinueTimeout);
        auto waited = co_await (c->ReadHeader(*parser) || timer.async_wait(kAsTuple));
        if (waited.index() == 1) {
          // No interim reply in time: send the body anyway, then read the reply from the start.
          bodySent = true;
          if ((ec = co_await c->Write(asio::buffer(*req.body)))) break;
          parser = replyParser(method);
          ec = co_await c->ReadHeader(*parser);
        } else {
          ec = std::get<0>(waited);
        }
      } else {
        ec = co_await c->ReadHeader(*parser);
      }
      if (ec) break;
      if (parser->status >= 100 && parser->status < 200 && parser->status != 101) {
        if (++informational > kMaxInformational) co_return Error("http: too many 1xx informational responses");
        if (parser->status == 100 && !bodySent) {
          bodySent = true;
          if ((ec = co_await c->Write(asio::buffer(*req.body)))) break;
        }
        parser = replyParser(method);
        continue;
      }
      break;
    }
    if (ec) {
      bool nothingCame = !parser->got_some();
      if (reused && nothingCame && idempotent(method)) continue;
      co_return Error(Describe(ec));
    }
    bool gunzip = head->gzip && EqualFold(parser->header.Get("Content-Encoding"), "gzip");
    // A final reply before we sent the body leaves the connection unusable for another request.
    co_return std::unique_ptr<Reply>(
        std::make_unique<ReplyImpl>(std::move(c), std::move(parser), gunzip, bodySent, deadline));
  }
  co_return Error("EOF");
}

}  // namespace platform::http::client
