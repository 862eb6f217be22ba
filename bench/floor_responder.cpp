// The floor of a one-connection benchmark on this machine: a single-threaded epoll loop that answers
// every read of a keep-alive connection with the same reply bytes, parsing nothing. With one
// request in flight the round trip is mostly the kernel's and the host's (two wake-ups of an idle
// core per request), so what this reaches at 1 connection is about what any server can; a
// service's ratio to it says what its own request path costs there. Not a server: no parsing, one
// reply per read, meant only for one request at a time.
//   build/bench/floor_responder PORT BODY_FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_responder PORT BODY_FILE\n");
    return 2;
  }
  std::ostringstream body;
  body << std::ifstream(argv[2]).rdbuf();
  const std::string bytes = reply(body.str());
  const int listener = listenOn(std::atoi(argv[1]));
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
