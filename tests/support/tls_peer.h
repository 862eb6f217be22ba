// Test support: a TLS peer on loopback with a certificate from a throw-away test CA, and a
// CONNECT proxy that tunnels to it. Each answers one request per connection, then closes.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testing_support {

// Makes a CA and a server certificate for `altName` ("DNS:host" or "IP:address") in a fresh
// folder; returns the folder, holding ca.pem, cert.pem and key.pem.
std::string MakeTestCertificates(const std::string& altName);

class TlsPeer {
 public:
  TlsPeer(const std::string& certFolder, std::string body);
  ~TlsPeer();
  int Port() const { return port_; }
  std::string LastHead();

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::string body_;
  std::string lastHead_;
  std::thread thread_;
  void* ctx_ = nullptr;
};

// Answers "CONNECT host:port" with 200 and relays the bytes to 127.0.0.1:`targetPort`. With a
// certificate folder, clients reach the proxy itself over TLS.
class TunnelProxy {
 public:
  explicit TunnelProxy(int targetPort, const std::string& certFolder = "");
  ~TunnelProxy();
  int Port() const { return port_; }
  std::string LastConnect();  // the CONNECT request's head

 private:
  int listener_ = -1;
  int port_ = 0;
  int target_;
  std::atomic<bool> stopping_{false};
  std::string lastConnect_;
  std::thread thread_;
  void* ctx_ = nullptr;
};

}  // namespace testing_support
