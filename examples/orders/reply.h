// Replies that the example's controllers share.
#pragma once

#include <string_view>

#include "core/app/router.h"
#include "platform/error.h"
#include "platform/task/task.h"

namespace orders {

// No order has the id: 404 with the error list.
void OrderNotFound(app::ResponseWriter& w);

// A query that failed: one log line naming what failed and why; the client gets status 500 and an
// error list that tells nothing of the database. The line may wait for room on standard error.
// `what` and `err` must stay valid until it resumes.
[[nodiscard]] platform::Task<void> DatabaseFailed(app::ResponseWriter& w, std::string_view what, const platform::Error& err);

}  // namespace orders
