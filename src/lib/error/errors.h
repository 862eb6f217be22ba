// Errors: the API error list a handler collects and replies with.
//
//   error::Errors list;
//   list.InvalidParameter("username", "Usuário não disponível");
//   list.InternalError("Ocorreu um erro interno");
//   if (list.Has()) response::JSON(list);
//   // {"errors":[{"type":"invalid_parameter","parameter":"username","message":"Usuário não disponível"},
//   //            {"type":"internal_error","message":"Ocorreu um erro interno"}]}
//
// Entries keep the order in which they were added; texts are stored unchanged. A list nothing was
// added to encodes as {"errors":null}. The list sets no status by itself: a reply carrying it goes
// out with the status its handler passes (`response::JSON(error::NotFound, list)`), 200 when it
// passes none, whatever the entries say. A list belongs to the handler call that made it and takes
// no lock.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/json/fields.h"

namespace error {

// The status that goes with each kind of error, for a handler to pass along with its list; the
// list itself never reads them.
inline constexpr int InvalidParameter = 400;
inline constexpr int ActionForbidden = 401;
inline constexpr int NotFound = 404;
inline constexpr int InternalError = 500;

// An entry that names no request parameter.
struct apiError {
  std::string ErrorType;
  std::string Message;
  static constexpr auto jsonFields = std::tuple{platform::json::Field{"type", &apiError::ErrorType},
                                                platform::json::Field{"message", &apiError::Message}};
};

// An entry that names the request parameter at fault.
struct apiErrorParameter {
  std::string ErrorType;
  std::string Parameter;
  std::string Message;
  static constexpr auto jsonFields = std::tuple{platform::json::Field{"type", &apiErrorParameter::ErrorType},
                                                platform::json::Field{"parameter", &apiErrorParameter::Parameter},
                                                platform::json::Field{"message", &apiErrorParameter::Message}};
};

struct Errors {
  // The entries; absent until the first one is added.
  std::optional<std::vector<std::variant<apiErrorParameter, apiError>>> List;

  void InvalidParameter(std::string parameter, std::string message);
  void ActionForbidden(std::string message);
  void InternalError(std::string message);
  bool Has() const;

  static constexpr auto jsonFields = std::tuple{platform::json::Field{"errors", &Errors::List}};
};

}  // namespace error
