// Redirect: the 301 to a path's clean form, which the server sends for a path not in clean form.
//
//   RedirectToCleanPath(w, r);  // "/a//b/../c?x=1" -> Location "/a/c?x=1"
//
// The Location is the cleaned, escaped path and the raw query. A GET gets a short HTML body that
// links there (its text HTML-escaped), a HEAD the same Content-Type with no body, others neither.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http::server {

void RedirectToCleanPath(ResponseWriter& w, const Request& r);

}  // namespace platform::http::server
