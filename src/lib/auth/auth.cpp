#include "src/lib/auth/auth.h"

#include "platform/json/decode.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/settings/settings.h"

namespace auth {
namespace {

// The outbound request for the caller's token, or the error "No auth token found in http request".
std::pair<std::optional<curl::Request>, platform::Error> curlRequest(const platform::http::Request& request) {
  std::string_view authToken = request.Header().Get("Auth");
  if (authToken.empty()) return {std::nullopt, platform::Error("No auth token found in http request")};
  const platform::settings::Settings& settings = platform::settings::Current();
  return {curl::Request{.Url = "http://" + settings.authHost + "/api/sign/user_data",
                        .Method = "POST",
                        .Headers = std::map<std::string, std::string>{{"Auth", std::string(authToken)}},
                        .Parameters = std::nullopt,
                        .Timeout = settings.authTimeout},
          platform::Error()};
}

}  // namespace

platform::Task<std::pair<std::optional<UserData>, bool>> GetUser(const platform::http::Request& httpReq) {
  auto [outbound, err] = curlRequest(httpReq);
  if (err) co_return std::pair{std::optional<UserData>(), false};
  platform::metrics::Lookup counted;  // a failure unless set below
  auto [body, failure] = co_await curl::Curl(*outbound);
  if (failure) {
    co_await platform::log::Write(failure.Text());
    co_return std::pair{std::optional<UserData>(), false};
  }
  platform::Result<UserData> user = platform::json::Decode<UserData>(body);
  if (!user.Ok()) {
    co_await platform::log::Write(user.Failure().Text());
    co_return std::pair{std::optional<UserData>(), false};
  }
  counted.Set(user->Errors.empty() ? counted.Found : counted.NotFound);
  if (!user->Errors.empty()) co_return std::pair{std::optional<UserData>(), false};
  co_return std::pair{std::optional<UserData>(std::move(*user)), true};
}

}  // namespace auth
