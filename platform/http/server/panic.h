// Panic logging: the line a handler's failure leaves, with the stack it unwound to.
//
//   co_await LogPanic("127.0.0.1:53122", e.what());
//   // "http: panic serving 127.0.0.1:53122: <failure>\n<stack trace, at most 64 KiB>"
//
// Waits, without holding the thread, for room in the log's backlog; the line goes out whole.
#pragma once

#include <string_view>

#include "platform/task/task.h"

namespace platform::http::server {

Task<void> LogPanic(std::string_view remoteAddr, std::string_view failure);

}  // namespace platform::http::server
