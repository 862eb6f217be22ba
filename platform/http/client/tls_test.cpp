// TLS: the peer's certificate checked against the trusted roots and the host name, CONNECT tunnels,
// and https proxies. The roots are read (from SSL_CERT_FILE, here the test CA) when the client's TLS
// context is first made, once per process: each case runs in a child process of its own (the
// "threadsafe" style runs the test afresh there, peer included).
#include "platform/http/client/dial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/http/proxy.h"
#include "tests/support/child.h"
#include "tests/support/proxied_call.h"
#include "tests/support/tls_peer.h"

namespace platform::http::client {
namespace {

using namespace testing_support;

void overTls(const std::string& certs) {
  ChildFailures failures;
  setenv("SSL_CERT_FILE", (certs + "/ca.pem").c_str(), 1);
  TlsPeer peer(certs, "secure");
  TunnelProxy proxy(peer.Port());
  const proxy::Settings settings{.httpsProxy = "127.0.0.1:" + std::to_string(proxy.Port())};
  std::string url = "https://secure.test:" + std::to_string(peer.Port()) + "/p";
  // The test host name is known to the tunnel proxy only. A loopback address is never proxied, and
  // the certificate does not carry it.
  auto [wrongName, wrongErr] = CallThrough(settings, "https://127.0.0.1:" + std::to_string(peer.Port()) + "/p");
  EXPECT_EQ(wrongName, "");
  EXPECT_NE(wrongErr.Text().find("tls: "), std::string::npos) << wrongErr.Text();
  auto [body, err] = CallThrough(settings, url);
  EXPECT_EQ(body, "secure") << err.Text();
  EXPECT_FALSE(err);
  EXPECT_TRUE(proxy.LastConnect().starts_with("CONNECT secure.test:" + std::to_string(peer.Port()) + " HTTP/1.1\r\n"))
      << proxy.LastConnect();
  EXPECT_TRUE(peer.LastHead().starts_with("GET /p HTTP/1.1\r\nHost: secure.test:")) << peer.LastHead();
  std::system(("rm -rf " + certs).c_str());  // this child's own copy
  failures.Exit();
}

TEST(Tls, VerifiesThePeerAndTunnelsThroughAConnectProxy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string certs = MakeTestCertificates("DNS:secure.test");
  ASSERT_FALSE(certs.empty()) << "openssl could not make the test certificates";
  EXPECT_EXIT(overTls(certs), ::testing::ExitedWithCode(0), "");
  std::system(("rm -rf " + certs).c_str());
}

// An https proxy: TLS to the proxy (verified like any peer), then plain requests in absolute form.
void throughHttpsProxy(const std::string& certs, const std::string& alsoMade) {
  ChildFailures failures;
  setenv("SSL_CERT_FILE", (certs + "/ca.pem").c_str(), 1);
  TlsPeer proxy(certs, "via tls proxy");
  const proxy::Settings settings{.httpProxy = "https://127.0.0.1:" + std::to_string(proxy.Port())};
  auto [body, err] = CallThrough(settings, "http://service.test/p");
  EXPECT_EQ(body, "via tls proxy") << err.Text();
  EXPECT_FALSE(err);
  EXPECT_TRUE(proxy.LastHead().starts_with("GET http://service.test/p HTTP/1.1\r\n")) << proxy.LastHead();
  std::system(("rm -rf " + certs + " " + alsoMade).c_str());  // this child's own copies
  failures.Exit();
}

// An https peer through an https proxy: TLS to the peer inside TLS to the proxy.
void tlsInsideTls(const std::string& proxyCerts, const std::string& peerCerts) {
  ChildFailures failures;
  std::string bundle = proxyCerts + "/both.pem";
  std::system(("cat " + proxyCerts + "/ca.pem " + peerCerts + "/ca.pem > " + bundle).c_str());
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  TlsPeer peer(peerCerts, "deep inside");
  TunnelProxy proxy(peer.Port(), proxyCerts);
  const proxy::Settings settings{.httpsProxy = "https://127.0.0.1:" + std::to_string(proxy.Port())};
  auto [body, err] = CallThrough(settings, "https://secure.test:" + std::to_string(peer.Port()) + "/deep");
  EXPECT_EQ(body, "deep inside") << err.Text();
  EXPECT_FALSE(err);
  EXPECT_TRUE(proxy.LastConnect().starts_with("CONNECT secure.test:")) << proxy.LastConnect();
  EXPECT_TRUE(peer.LastHead().starts_with("GET /deep HTTP/1.1\r\n")) << peer.LastHead();
  std::system(("rm -rf " + proxyCerts + " " + peerCerts).c_str());  // this child's own copies
  failures.Exit();
}

TEST(Tls, ReachesAnHttpsProxyOverTls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string proxyCerts = MakeTestCertificates("IP:127.0.0.1");
  std::string peerCerts = MakeTestCertificates("DNS:secure.test");
  ASSERT_FALSE(proxyCerts.empty() || peerCerts.empty()) << "openssl could not make the test certificates";
  EXPECT_EXIT(throughHttpsProxy(proxyCerts, peerCerts), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(tlsInsideTls(proxyCerts, peerCerts), ::testing::ExitedWithCode(0), "");
  std::system(("rm -rf " + proxyCerts + " " + peerCerts).c_str());
}

}  // namespace
}  // namespace platform::http::client
