// Test support: one call through the platform's HTTP client under proxy settings the test hands in,
// instead of the environment's, which the process reads only once.
//
//   proxy::Settings settings{.httpProxy = proxy.HostPort()};
//   auto [body, err] = CallThrough(settings, "http://service.test/p");
//
// What comes back is what curl::Curl hands back: the body, or the failure of building or sending
// the request (with nothing logged), or the body read so far with the read's failure.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/http/client.h"
#include "platform/http/proxy.h"
#include "tests/support/run.h"

namespace testing_support {

inline platform::Task<std::pair<std::string, platform::Error>> callThrough(const platform::http::proxy::Settings& settings,
                                                                          std::string url) {
  namespace client = platform::http::client;
  platform::Result<client::PreparedPtr> prepared = client::Prepare("GET", std::move(url), nullptr, std::nullopt);
  if (!prepared.Ok()) co_return std::pair{std::string(), prepared.Failure()};
  client::client_internal::useProxies(*prepared, settings);
  platform::Result<std::unique_ptr<client::Reply>> reply = co_await client::Send(std::move(*prepared));
  if (!reply.Ok()) co_return std::pair{std::string(), reply.Failure()};
  std::string body;
  platform::Error readErr = co_await (*reply)->ReadBody(body);
  co_return std::pair{std::move(body), readErr};
}

// A GET of `url`, run to its end on the loop.
inline std::pair<std::string, platform::Error> CallThrough(const platform::http::proxy::Settings& settings,
                                                           const std::string& url) {
  return RunTask(callThrough(settings, url));
}

}  // namespace testing_support
