// The user lookup: resolves the caller of a request to a user record at the identity service.
//
//   auto [user, found] = co_await auth::GetUser(r);
//   if (found) use(user->Name);
//
// GetUser forwards the request's first "Auth" value (header names matched without regard to case)
// as the only header of a POST to "http://" + AUTH_HOST + "/api/sign/user_data", with no body, and
// decodes the reply body into a UserData (platform/json/decode.h gives the rules). Found exactly
// when the body decodes and its "errors" list is missing, null or empty; the status code and the
// headers of the reply are not looked at. Without a token nothing is sent and nothing logged; a
// failed call, a failed body read or a body that does not decode writes one log line (a failed
// exchange two: one from Curl, one here). With AUTH_TIMEOUT set, the whole lookup (connecting, the
// exchange and the body) is bounded by it; past it the lookup fails the same way, the cause being
// client::kTimeoutAwaitingHeaders (two lines) or, once the reply's head came,
// client::kTimeoutReadingBody (one line). Keeps no state; safe to run for many requests at once.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"
#include "platform/task/task.h"
#include "src/lib/curl/curl.h"

namespace auth {

// One entry of the identity service's error list.
struct apiError {
  std::string Type;
  std::string Parameter;
  std::string Message;
  static constexpr auto jsonFields = std::tuple{platform::json::Field{"type", &apiError::Type},
                                                platform::json::Field{"parameter", &apiError::Parameter},
                                                platform::json::Field{"message", &apiError::Message}};
};

struct UserData {
  std::string UserId;
  std::string Email;
  std::string Name;
  std::string Username;
  std::string Token;
  std::string UrlToken;
  std::string Avatar;
  std::string Language;
  std::vector<apiError> Errors;
  static constexpr auto jsonFields = std::tuple{
      platform::json::Field{"id_user", &UserData::UserId},     platform::json::Field{"email", &UserData::Email},
      platform::json::Field{"name", &UserData::Name},          platform::json::Field{"username", &UserData::Username},
      platform::json::Field{"token", &UserData::Token},        platform::json::Field{"url_token", &UserData::UrlToken},
      platform::json::Field{"avatar", &UserData::Avatar},      platform::json::Field{"language", &UserData::Language},
      platform::json::Field{"errors", &UserData::Errors}};
};

// The record, or none, and the found flag (true exactly when a record comes back).
platform::Task<std::pair<std::optional<UserData>, bool>> GetUser(const platform::http::Request& httpReq);

}  // namespace auth
