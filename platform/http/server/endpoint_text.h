// How the server's log lines name an endpoint: "127.0.0.1:8081", "[::1]:8081"; an IPv4 address
// mapped into IPv6 shows as IPv4.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace platform::http::server {

inline std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  namespace ip = boost::asio::ip;
  ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace platform::http::server
