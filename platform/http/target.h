// Request targets: parsing the request line's target and bringing paths into clean form. (The URI
// of an outbound call is uri.h's business.)
//
//   std::optional<ParsedTarget> url = ParseTarget("GET", "/a%2Fb?x=1");  // Path "/a/b", RawQuery "x=1"
//   CleanPath("/a//b/../c");                      // "/a/c"
//   EscapePath("/a b");                           // "/a%20b"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text/percent.h"

namespace platform::http {

struct ParsedTarget {
  std::string Path;      // percent-escapes resolved; "" for "host:port" CONNECT targets
  std::string RawQuery;  // after the first "?", as received
  std::string Host;      // from an absolute-form or CONNECT target; "" for origin-form
};

// Parses origin-form ("/p?q"), absolute-form ("http://h/p?q"), "*" (Path "*") and, for CONNECT,
// authority-form ("host:port"). Nothing when the target is malformed (a bad escape in the path,
// a control byte, a relative path).
std::optional<ParsedTarget> ParseTarget(std::string_view method, std::string_view target);

// Where the ":" ending a leading URI scheme stands (a letter, then letters, digits, "+", "-" and
// "."), or npos when `text` does not begin with a scheme.
std::size_t SchemeEnd(std::string_view text);

using text::Plus;

// Resolves "%XX" escapes of `text` into `out`. On a "%" not followed by two hexadecimal digits,
// gives that escape's offset (and `out` is incomplete).
std::optional<std::size_t> PercentDecode(std::string_view text, Plus plus, std::string& out);

// The clean form of a path: rooted, runs of "/" as one, "." and ".." elements resolved, a trailing
// "/" kept; "" becomes "/".
std::string CleanPath(std::string_view path);
// Whether `path` is its own clean form, without making it: the check every request makes.
bool IsCleanPath(std::string_view path);

// A path as it goes into a "Location": every byte that may not stand in a path percent-encoded.
std::string EscapePath(std::string_view path);

}  // namespace platform::http
