// Request checks: whether the server serves a request it has read the head of, or refuses it.
//
//   if (auto refusal = RefusalOf(ec, FirstLine(buffer))) bytes = PlainError(refusal->status, refusal->text);
//   auto checked = CheckRequest(parser, body);  // Admitted (the Request), or the Refusal to send before closing
//
// A refused request gets a raw error reply and its connection closes; nothing of it is read on.
// The checks run in the order their refusals take precedence: framing (400, 501), Host (400), the
// target (400), Expect (417). Pure functions of the head; Refusal texts are constants.
#pragma once

#include <boost/system/error_code.hpp>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/http/request.h"
#include "platform/http/target.h"
#include "platform/http/wire.h"

namespace platform::http::server {

// The raw error reply a request gets before its connection closes.
struct Refusal {
  int status;
  std::string_view text;
};

// The refusal for a head that failed to read or parse, or none when the connection just ends (the
// peer went away, or the head was cut short).
std::optional<Refusal> RefusalOf(const boost::system::error_code& ec, std::string_view requestLine);

// What a request that is served brings to its dispatch.
struct Admitted {
  Request request;      // the head's method, target and fields, moved out of the parser
  bool expectContinue;  // the client waits for "100 Continue" before it sends the body
  bool keepAlive;       // the head lets the connection serve another request after this one
};

// An admitted request's body comes from `body`.
std::variant<Admitted, Refusal> CheckRequest(wire::HeadParser<true>& parser, BodySource* body);

}  // namespace platform::http::server
