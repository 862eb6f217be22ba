// Test support: an incoming request as the server hands it over, for tests that call the router or
// a handler directly.
#pragma once

#include <string>
#include <utility>

#include "platform/http/request.h"

namespace testing_support {

// A GET of `path` over HTTP/1.1, without query or body.
inline platform::http::Request GetRequest(const std::string& path, platform::http::Headers header = {}) {
  return platform::http::Request("GET", path, 11, platform::http::ParsedTarget{path, "", ""}, std::move(header), nullptr);
}

}  // namespace testing_support
