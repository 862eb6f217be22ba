// Proxy choice for outbound calls, from the environment, each variable read once.
//
// "https" addresses use HTTPS_PROXY (else https_proxy); when neither is set, or both are empty,
// they follow the rule for "http" addresses: HTTP_PROXY (else http_proxy), refused in a CGI
// process (REQUEST_METHOD set). No proxy for "localhost", a loopback address, or a host that
// NO_PROXY (else no_proxy) names: "*", or a comma-separated list of hosts and domains (".x.com"
// matches sub-domains of x.com and x.com itself; "x.com" matches x.com and its sub-domains), ports
// ignored. A value without the scheme http, https or socks5 is taken as "http://" + value.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace platform::http::proxy {

struct Proxy {
  std::string scheme;  // "http", "https" or "socks5"
  std::string host;
  std::string port;
  std::string hostPort;
  std::string user;
  std::string password;

  std::string Key() const { return scheme + "://" + hostPort; }
};

// The proxy variables as the environment gives them (each upper-case name, else its lower-case one).
struct Settings {
  std::string httpProxy{};   // HTTP_PROXY
  std::string httpsProxy{};  // HTTPS_PROXY
  std::string noProxy{};     // NO_PROXY
  bool cgi = false;          // REQUEST_METHOD is set
};

// The proxy for a call to `host` over `scheme`, or none. Fails on a refused or malformed value.
Result<std::optional<Proxy>> For(const std::string& scheme, const std::string& host);

namespace proxy_internal {
// Whether NO_PROXY-style `list` exempts `host`; For uses it, tests call it directly.
bool exempt(const std::string& list, const std::string& host);
// The variables as they are now; For reads them once, on its first call.
Settings readEnvironment();
// For tests: For under `settings` instead of the environment's, the values parsed on each call.
Result<std::optional<Proxy>> proxyFor(const Settings& settings, const std::string& scheme, const std::string& host);
}  // namespace proxy_internal

}  // namespace platform::http::proxy
