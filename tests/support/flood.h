// Test support: a client that sends more than the server will read. Its bytes go out from a
// thread of its own while the test reads, so neither side waits on the other, and the test learns
// how the stream ended: a clean end of stream, or a reset that may have destroyed replies.
//
//   Flood flood(request + std::string(1 << 20, 'j'));
//   Heard heard = flood.ReadToEnd();
//   EXPECT_EQ(heard.end, kEndOfStream);
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace testing_support {

inline const std::string kEndOfStream = "end of stream";

struct Heard {
  std::string bytes;  // everything the server sent
  std::string end;    // kEndOfStream, "time-out", or the read's failure ("Connection reset by peer")
};

class Flood {
 public:
  explicit Flood(std::string bytes, int port = 8081) : bytes_(std::move(bytes)), fd_(ConnectToLoopback(port)) {
    if (fd_ >= 0) sender_ = std::thread([this] { send(); });
  }
  ~Flood() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);  // a sender still blocked gives up
    sender_.join();
    ::close(fd_);
  }
  Flood(const Flood&) = delete;
  bool Ok() const { return fd_ >= 0; }

  // Reads until the server ends the stream, or `limit` passes without a byte.
  Heard ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Heard heard;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
        heard.end = "time-out";
        return heard;
      }
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) {
        heard.end = kEndOfStream;
        return heard;
      }
      if (n < 0) {
        heard.end = std::strerror(errno);
        return heard;
      }
      heard.bytes.append(chunk, static_cast<std::size_t>(n));
      received_.fetch_add(static_cast<std::size_t>(n));
    }
  }
  // Bytes ReadToEnd has taken so far; from any thread.
  std::size_t Received() const { return received_.load(); }

 private:
  void send() {
    std::size_t sent = 0;
    while (sent < bytes_.size()) {
      ssize_t n = ::send(fd_, bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  std::string bytes_;
  int fd_;
  std::thread sender_;
  std::atomic<std::size_t> received_{0};
};

}  // namespace testing_support
