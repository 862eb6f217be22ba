// Inicial: the sample controller, bound to every path.
//
// Looks the caller up at the identity service, prints the user line and the found flag on standard
// output, parses the request's form and replies with a fixed list of three API errors (status 200,
// application/json). A form that does not parse prints "ParseForm() err: " and the message, with
// no line feed, and the reply is left empty. The user line is "<nil>", or the record's fields in
// order as "&{UserId:7 Email: ... Errors:[]}", with Token and UrlToken never shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/router/router.h"
#include "src/lib/auth/auth.h"

namespace test {

platform::Task<void> Inicial(router::ResponseWriter& w, router::Request& r, std::vector<std::string> vars);

}  // namespace test
