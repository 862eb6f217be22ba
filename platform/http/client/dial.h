// Dial: a new connection to a peer, directly or through a proxy, ready for a request.
//
//   Result<std::unique_ptr<Conn>> c = co_await Dial(target, via, key);
//
// Resolving and connecting (to the peer or the proxy) fail after 30 s, each TLS handshake after
// 10 s. Through a "socks5" proxy the peer is reached by SOCKS5 (user and password when the proxy
// has them), through an http(s) proxy an https peer by CONNECT, and a plain http peer by absolute
// request targets. TLS verifies the peer's certificate and name against the system's roots.
// Failure texts name the step ("dial tcp ...", "proxyconnect tcp: ...", "socks connect tcp ...",
// "tls: ...", "net/http: TLS handshake timeout").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/http/client/conn.h"
#include "platform/http/proxy.h"

namespace platform::http::client {

Task<Result<std::unique_ptr<Conn>>> Dial(const Endpoint& target, const std::optional<proxy::Proxy>& via,
                                         std::string key);

}  // namespace platform::http::client
