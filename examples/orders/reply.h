// Replies that the example's controllers share.
#pragma once

#include <string_view>

#include "core/router/router.h"
#include "platform/error.h"
#include "platform/task/task.h"

namespace orders {

// True for the methods that only read: GET and HEAD.
bool Reads(const router::Request& r);

// A method the path does not take: status 405, with the methods it does take in "Allow".
void MethodNotAllowed(router::ResponseWriter& w, std::string_view allow);

// A query that failed: one log line naming what failed and why; the client gets status 500 and an
// error list that tells nothing of the database. The line may wait for room on standard error.
// `what` and `err` must stay valid until it resumes.
[[nodiscard]] platform::Task<void> DatabaseFailed(std::string_view what, const platform::Error& err);

}  // namespace orders
