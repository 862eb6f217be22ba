// Serving one anonymous request, end to end: "GET /orders?x=1" over a keep-alive loopback
// connection, through the server's session code and the service's own front handler, route table
// and sample controller (its two lines and the 229-byte error list). Reports, per request, the
// time and the allocations the whole process made for it (counting_allocator.h): `allocs` (every
// call), `news` (of them, through operator new) and `bytes`. The client side allocates nothing.
// The controller's prints go to /dev/null while a run lasts.
//   build/bench/serve_bench   (inside a network namespace or with loopback free)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "bench/counting_allocator.h"
#include "core/request/request.h"
#include "core/response/response.h"
#include "platform/http/connection.h"
#include "platform/output/output.h"
#include "routes/routes.h"
#include "tests/support/run.h"

namespace {

using boost::asio::ip::tcp;

// main.cpp's front handler.
platform::Task<void> front(platform::http::ResponseWriter& w, platform::http::Request& r) {
  response::SetResponseWriter(&w);
  request::SetRequest(&r);
  co_await routes::Routes.Match(w, r);
}

constexpr std::string_view kRequest = "GET /orders?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::size_t kBody = 229;  // the error list

// Standard output on /dev/null while it lives; everything printed meanwhile is written before
// the real one comes back.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    platform::output::Flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

// A client connection to a session the server serves on its first loop. Exchange sends the
// request and reads the whole reply with plain system calls, so the client allocates nothing.
class Served {
 public:
  Served() {
    testing_support::RunLoop();
    tcp::acceptor acceptor(platform::task::Loop(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(acceptor.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connected_ = ::connect(client_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (!connected_) return;
    platform::task::Spawn(platform::http::ServeConnection(acceptor.accept(), front), platform::task::Loop());
  }
  ~Served() { ::close(client_); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // One request and its reply; false unless the reply is the error list, whole.
  bool Exchange() {
    if (!connected_ || ::send(client_, kRequest.data(), kRequest.size(), 0) != static_cast<ssize_t>(kRequest.size()))
      return false;
    std::size_t got = 0;
    std::size_t whole = 0;  // the reply's length, once its head is in
    while (whole == 0 || got < whole) {
      ssize_t n = ::recv(client_, reply_ + got, sizeof reply_ - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
      if (whole == 0) whole = replyLength(std::string_view(reply_, got));
    }
    return got == whole && std::string_view(reply_, got).starts_with("HTTP/1.1 200 ");
  }

 private:
  // The length of the reply that `in` begins, from its head; 0 until the head is in.
  static std::size_t replyLength(std::string_view in) {
    std::size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    std::size_t at = in.find(kLength);
    std::size_t body = 0;
    if (at != std::string_view::npos && at < end)
      std::from_chars(in.data() + at + kLength.size(), in.data() + end, body);
    return body == kBody ? end + 4 + body : static_cast<std::size_t>(-1);  // a wrong reply ends the read
  }

  int client_ = -1;
  bool connected_ = false;
  char reply_[4096];
};

void AnonymousRequest(benchmark::State& state) {
  QuietStdout quiet;
  Served served;
  // The first requests make what is made once: the route table's patterns, the loops' caches.
  for (int i = 0; i < 1000; ++i)
    if (!served.Exchange()) {
      state.SkipWithError("the reply is not the error list");
      return;
    }
  counting::Count before = counting::Now();
  for (auto _ : state)
    if (!served.Exchange()) {
      state.SkipWithError("the reply is not the error list");
      return;
    }
  counting::Count made = counting::Now() - before;
  auto perRequest = [&](std::uint64_t n) {
    return benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
  };
  state.counters["allocs"] = perRequest(made.calls);
  state.counters["news"] = perRequest(made.news);
  state.counters["bytes"] = perRequest(made.bytes);
}
BENCHMARK(AnonymousRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
