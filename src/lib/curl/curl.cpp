#include "src/lib/curl/curl.h"

#include "platform/http/client.h"
#include "platform/log/log.h"
#include "platform/text/percent.h"

namespace curl {
namespace {

// The body made from the parameters: none when they are absent.
std::optional<std::string> getParams(const std::optional<std::map<std::string, std::string>>& params) {
  if (!params) return std::nullopt;
  std::string body;
  bool first = true;
  for (const auto& [name, value] : *params) {
    if (!first) body.push_back('&');
    first = false;
    platform::text::PercentEncode(body, name, "-_.~", platform::text::Plus::Blank);
    body.push_back('=');
    platform::text::PercentEncode(body, value, "-_.~", platform::text::Plus::Blank);
  }
  return body;
}

}  // namespace

platform::Task<std::pair<std::string, platform::Error>> Curl(const Request& input) {
  namespace client = platform::http::client;
  platform::Result<client::PreparedPtr> prepared =
      client::Prepare(input.Method, input.Url, input.Headers ? &*input.Headers : nullptr, getParams(input.Parameters));
  if (!prepared.Ok()) co_return std::pair{std::string(), prepared.Failure()};
  platform::Result<std::unique_ptr<client::Reply>> reply = co_await client::Send(std::move(*prepared), {.timeout = input.Timeout});
  if (!reply.Ok()) {
    co_await platform::log::Write(reply.Failure().Text());
    co_return std::pair{std::string(), reply.Failure()};
  }
  std::string body;
  platform::Error readErr = co_await (*reply)->ReadBody(body);
  co_return std::pair{std::move(body), readErr};
}

}  // namespace curl
