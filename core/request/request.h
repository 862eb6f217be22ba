// The current request: what handlers and libraries read instead of being passed the request.
//
//   request::SetRequest(&r);     // the front handler, at the start of every dispatch
//   request::Method();           // "GET", "POST", ... exactly as the request line gave it
//
// The current request belongs to the task that is handling it: each dispatch sees its own, across
// every wait, whichever thread resumes it. Outside a dispatch there is none (Method gives "").
#pragma once

#include <string_view>

#include "platform/http/request.h"

namespace request {

using Request = platform::http::Request;

void SetRequest(Request* r);
std::string_view Method();

}  // namespace request
