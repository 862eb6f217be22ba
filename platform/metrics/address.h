// The metrics listener's address, as METRICS_ADDR gives it.
//
//   Result<ListenAddress> at = ParseListenAddress("127.0.0.1:9464");
//
// Three forms: "IPv4:port" (a numeric address), "[IPv6]:port" (a numeric address in brackets) and
// ":port" (every local interface, IPv6 and IPv4). The port is decimal, 1 to 65535. Host names are
// not taken: the listener's address is fixed at start-up and needs no lookup. A failure's text
// names the setting and the forms it takes.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace platform::metrics {

struct ListenAddress {
  std::optional<boost::asio::ip::address> ip;  // none: every local interface
  std::uint16_t port = 0;
};

Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace platform::metrics
