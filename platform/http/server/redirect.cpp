/*
 * Builds the target once, then uses it for both the Location header and the link in a GET's body.
 */
#include "platform/http/server/redirect.h"

#include <string>

namespace platform::http::server {

void RedirectToCleanPath(ResponseWriter& w, const Request& r) {
  std::string location = EscapePath(CleanPath(r.URL().Path));
  // The query is appended as received, neither cleaned nor escaped.
  if (!r.URL().RawQuery.empty()) location.append("?").append(r.URL().RawQuery);
  w.Header().Set("Location", location);
  bool get = r.Method() == "GET";
  if (get || r.Method() == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (get) {
    std::string body = "<a href=\"";
    // Escapes for the HTML attribute only: "/a?x=1&y=2" becomes "/a?x=1&amp;y=2" here, while the
    // header keeps the bare "&".
    for (char c : location) {
      switch (c) {
        case '<': body += "&lt;"; break;
        case '>': body += "&gt;"; break;
        case '&': body += "&amp;"; break;
        case '\'': body += "&#39;"; break;
        case '"': body += "&#34;"; break;
        default: body.push_back(c);
      }
    }
    body += "\">Moved Permanently</a>.\n\n";
    w.Write(body);
  }
}

}  // namespace platform::http::server
