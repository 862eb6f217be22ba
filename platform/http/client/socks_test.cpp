// Calls through a SOCKS5 proxy: the tunnel's handshake, and the request inside it.
#include "platform/http/client/dial.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/http/proxy.h"
#include "tests/support/peer.h"
#include "tests/support/proxied_call.h"

namespace platform::http::client {
namespace {

using namespace testing_support;

// A SOCKS5 proxy (no authentication) that answers every tunnelled request itself.
class SocksPeer {
 public:
  SocksPeer() {
    listener_ = ListenOnLoopback(0, port_);
    thread_ = std::thread([this] {
      int fd = accept(listener_, nullptr, nullptr);
      unsigned char buf[512];
      auto readExactly = [&](size_t n) { return recv(fd, buf, n, MSG_WAITALL) == static_cast<ssize_t>(n); };
      if (!readExactly(3) || buf[0] != 5) return close(fd), void();
      send(fd, "\x05\x00", 2, 0);
      if (!readExactly(5) || buf[1] != 1 || buf[3] != 3) return close(fd), void();
      size_t hostLength = buf[4];
      if (!readExactly(hostLength + 2)) return close(fd), void();
      target = std::string(reinterpret_cast<char*>(buf), hostLength) + ":" + std::to_string(buf[hostLength] * 256 + buf[hostLength + 1]);
      send(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, 0);
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head.push_back(c);
      request = head;
      std::string reply = ReplyWith(200, "via socks", "Connection: close\r\n");
      send(fd, reply.data(), reply.size(), 0);
      close(fd);
    });
  }
  ~SocksPeer() {
    Join();
    close(listener_);
  }
  // Waits until the one connection it serves is done; then `target` and `request` are set.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  std::string target, request;

 private:
  int listener_, port_;
  std::thread thread_;
};

TEST(Socks, Socks5TunnelsCarryTheRequest) {
  SocksPeer socks;
  const proxy::Settings settings{.httpProxy = "socks5://127.0.0.1:" + std::to_string(socks.Port())};
  auto [body, err] = CallThrough(settings, "http://service.test:8080/p");
  socks.Join();
  EXPECT_EQ(body, "via socks") << err.Text();
  EXPECT_FALSE(err);
  // Through a SOCKS tunnel the request is in origin form, as to the service itself.
  EXPECT_TRUE(socks.request.starts_with("GET /p HTTP/1.1\r\nHost: service.test:8080\r\n")) << socks.request;
  EXPECT_EQ(socks.target, "service.test:8080");
}

}  // namespace
}  // namespace platform::http::client
