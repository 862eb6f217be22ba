#include "src/lib/auth/auth.h"

#include "platform/json/decode.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/settings/settings.h"

namespace auth {
namespace {

// The outbound request that forwards the caller's token.
curl::Request curlRequest(std::string_view authToken) {
  const platform::settings::Settings& settings = platform::settings::Current();
  return curl::Request{.Url = "http://" + settings.authHost + "/api/sign/user_data",
                       .Method = "POST",
                       .Headers = std::map<std::string, std::string>{{"Auth", std::string(authToken)}},
                       .Parameters = std::nullopt,
                       .Timeout = settings.authTimeout};
}

// The lookup itself, in a coroutine of its own: its frame, which holds the call and the record, is
// made only for a request that carries a token.
platform::Task<std::pair<std::optional<UserData>, bool>> lookUp(std::string_view authToken) {
  curl::Request outbound = curlRequest(authToken);
  platform::metrics::Lookup counted;  // a failure unless set below
  auto [body, failure] = co_await curl::Curl(outbound);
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

platform::Task<std::pair<std::optional<UserData>, bool>> noUser() {
  co_return std::pair{std::optional<UserData>(), false};
}

}  // namespace

platform::Task<std::pair<std::optional<UserData>, bool>> GetUser(const platform::http::Request& httpReq) {
  std::string_view authToken = httpReq.Header().Get("Auth");
  // The lookup's task is handed on rather than awaited here: no frame of this function's waits
  // with it, and its record is moved once less.
  if (!authToken.empty()) return lookUp(authToken);
  return noUser();
}

}  // namespace auth
