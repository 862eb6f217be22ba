// The floor of a benchmark on this machine: epoll loops that answer every read of a keep-alive
// connection with the same reply bytes, parsing nothing. With one request in flight the round trip
// is mostly the kernel's and the host's (two wake-ups of an idle core per request), so what this
// reaches at 1 connection is about what any server can; a service's ratio to it says what its own
// request path costs there. With THREADS loops (one listener each, the kernel spreading the
// connections over them by SO_REUSEPORT) it does the same at many connections: what is left of a
// request's CPU there is the kernel's and the loopback's. Not a server: no parsing, one reply per
// read, meant only for one request at a time on each connection.
//   build/bench/floor_responder PORT BODY_FILE [THREADS, default 1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The reply: the service's header lines and body, with a fixed date of the same length.
std::string reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Sun, 03 Jan 2027 00:00:00 GMT\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 511) != 0) {
    std::perror("floor_responder: listen");
    std::exit(1);
  }
  return fd;
}

// One loop: its own listener and epoll set.
[[noreturn]] void serve(int port, const std::string& bytes) {
  const int listener = listenOn(port);
  const int poller = ::epoll_create1(0);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);

  char buffer[4096];
  epoll_event ready[64];
  for (;;) {
    const int count = ::epoll_wait(poller, ready, 64, -1);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        for (int peer; (peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          int on = 1;
          ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          epoll_event watch{};
          watch.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          watch.data.fd = peer;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, peer, &watch);
        }
        continue;
      }
      // Edge-triggered: read until the socket is drained, one reply for each read that brought bytes.
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          ::close(fd);
          break;
        }
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < static_cast<ssize_t>(sizeof buffer)) break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: floor_responder PORT BODY_FILE [THREADS]\n");
    return 2;
  }
  std::ostringstream body;
  body << std::ifstream(argv[2]).rdbuf();
  const std::string bytes = reply(body.str());
  const int port = std::atoi(argv[1]);
  const int threads = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
  std::vector<std::thread> others;
  for (int i = 1; i < threads; ++i) others.emplace_back([port, &bytes] { serve(port, bytes); });
  serve(port, bytes);
}
