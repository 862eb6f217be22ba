// The client's front: building a request, and the redirect policy around each exchange.
#include "platform/http/client.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/client/conn.h"
#include "platform/http/client/exchange.h"
#include "platform/http/client/pool.h"
#include "platform/http/uri.h"
#include "platform/text/ascii.h"

// GCC 12 reports a coroutine frame's allocation and its sized delete as mismatched when it inlines
// both (GCC bug 109224; see exchange.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace platform::http::client {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr int kMaxRequests = 10;

// "POST" -> "Post": how failure texts name the method.
std::string methodTitle(std::string_view method) {
  if (method.empty()) return "Get";
  std::string title = text::Lower(method);
  title[0] = text::UpperChar(title[0]);
  return title;
}

// The address as failure texts show it: a password replaced by "xxxxx".
std::string redacted(const Uri& a) { return Redacted(a.Text()); }

bool sameOrSubdomain(const Endpoint& from, const Endpoint& to) {
  if (from.port != to.port) return false;
  if (from.host == to.host) return true;
  return to.host.size() > from.host.size() && std::string_view(to.host).ends_with(from.host) &&
         to.host[to.host.size() - from.host.size() - 1] == '.';
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The request that follows a redirect to `next`: 307 and 308 keep the method and body, the others
// turn into GET (HEAD stays HEAD); credentials and cookies go only to the same host or a sub-domain
// of it; the Referer names where we came from unless that would leave https for http.
Prepared following(const Prepared& current, const Headers& firstHeader, int status, Uri next) {
  Result<Endpoint> from = EndpointOf(current.url);
  Result<Endpoint> to = EndpointOf(next);
  Prepared out;
  std::string_view method = current.method.empty() ? std::string_view("GET") : current.method;
  if (status == 307 || status == 308) {
    out.method = current.method;
    out.body = current.body;
  } else {
    out.method = (method == "GET" || method == "HEAD") ? method : "GET";
  }
  out.header = firstHeader;
  bool trusted = from.Ok() && to.Ok() && sameOrSubdomain(*from, *to);
  if (!trusted)
    for (const char* sensitive : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) out.header.Del(sensitive);
  bool downgrade = from.Ok() && to.Ok() && from->scheme == "https" && to->scheme == "http";
  if (!downgrade) {
    Uri referer = current.url;
    referer.userinfo.reset();
    referer.fragment.reset();
    out.header.Set("Referer", referer.Text());
  }
  out.url = std::move(next);
  out.proxies = current.proxies;
  return out;
}

}  // namespace

void PreparedDeleter::operator()(Prepared* p) const { delete p; }

Result<PreparedPtr> Prepare(std::string method, std::string_view url, const std::map<std::string, std::string>* headers,
                            std::optional<std::string> body) {
  if (!method.empty() && !text::IsToken(method)) return Error("net/http: invalid method \"" + method + "\"");
  Result<Uri> address = ParseUri(url);
  if (!address.Ok()) return address.Failure();
  PreparedPtr p(new Prepared{std::move(method), std::move(*address), {}, std::move(body)});
  if (headers != nullptr)
    for (const auto& [name, value] : *headers) p->header.Set(name, value);
  return p;
}

namespace {

// The exchanges of one call, redirects followed. `where`, when given, is kept on the address being
// tried, for a caller that gives up on the call to name.
Task<Result<std::unique_ptr<Reply>>> follow(PreparedPtr request, std::optional<Clock::time_point> deadline,
                                            std::string* where) {
  const std::string firstMethod = methodTitle(request->method);
  auto failed = [&](const std::string& address, const std::string& cause) {
    return Error(firstMethod + " " + address + ": " + cause);
  };
  // The first request stays as it came: redirected ones carry its headers.
  std::optional<Prepared> redirected;
  const Prepared* now = request.get();
  for (int requests = 1;; ++requests) {
    const Prepared& current = *now;
    if (where != nullptr) *where = redacted(current.url);
    Result<std::unique_ptr<Reply>> exchange = co_await RoundTrip(current, deadline);
    if (!exchange.Ok()) co_return failed(redacted(current.url), exchange.Failure().Text());
    std::unique_ptr<Reply> reply = std::move(*exchange);
    int status = reply->Status();
    if (!isRedirect(status)) co_return std::move(reply);

    std::string location(reply->Header().Get("Location"));
    if (location.empty()) {
      if (status == 307 || status == 308) co_return std::move(reply);
      co_return failed(redacted(current.url), std::to_string(status) + " response missing Location header");
    }
    Result<Uri> next = ResolveUri(current.url, location);
    if (!next.Ok()) {
      co_return failed(redacted(current.url),
                       "failed to parse Location header " + Quoted(Redacted(location)) + ": " + next.Failure().Text());
    }
    {
      std::string drained;
      (void)co_await reply->ReadBody(drained);
    }
    if (requests == kMaxRequests) co_return failed(Redacted(location), "stopped after 10 redirects");
    redirected = following(current, request->header, status, std::move(*next));
    now = &*redirected;
  }
}

// The call under a timer that cancels whatever it waits for; the call's connection goes with it.
Task<Result<std::unique_ptr<Reply>>> bounded(PreparedPtr request, std::chrono::nanoseconds timeout) {
  const std::string firstMethod = methodTitle(request->method);
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string where = redacted(request->url);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (follow(std::move(request), deadline, &where) || timer.async_wait(kAsTuple));
  if (first.index() == 1) co_return Error(firstMethod + " " + where + ": " + std::string(kTimeoutAwaitingHeaders));
  co_return std::get<0>(std::move(first));
}

}  // namespace

Task<Result<std::unique_ptr<Reply>>> Send(PreparedPtr request, Options options) {
  if (!options.timeout) return follow(std::move(request), std::nullopt, nullptr);
  return bounded(std::move(request), *options.timeout);
}

void client_internal::useProxies(PreparedPtr& request, const proxy::Settings& settings) {
  request->proxies = &settings;
}

std::size_t client_internal::idleConnections(const std::string& hostPort) {
  std::string suffix = "://" + hostPort;
  return Pool().Count(&suffix);
}

}  // namespace platform::http::client
