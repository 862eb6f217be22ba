// The default handler set: the requests the server answers by itself, before the front handler.
//
//   if (AnswerByItself(r, w) == Answer::Front) co_await front(w, r);  // else the reply is in `w`
//
// OPTIONS "*" gets 200 with an empty body (its own body, up to kOptionsBodyLimit, is read and
// dropped by the caller); any other method on "*" 400 and, to HTTP/1.1, "Connection: close"; a
// path not in clean form a 301 to the clean path (redirect.h); CONNECT without a path 404. Writes
// only into `w`.
#pragma once

#include <cstdint>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http::server {

inline constexpr std::uint64_t kOptionsBodyLimit = 4096;  // body read and discarded for OPTIONS "*"

enum class Answer {
  Front,         // not one of the set: the front handler serves it
  Given,         // answered in the writer
  AfterTheBody,  // answered in the writer, once the body is read and dropped (OPTIONS "*")
};

Answer AnswerByItself(const Request& r, ResponseWriter& w);

}  // namespace platform::http::server
