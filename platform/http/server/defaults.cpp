/*
 * Tests run in order and the first match decides; a reply is left in the writer for the caller to
 * send.
 */
#include "platform/http/server/defaults.h"

#include "platform/http/server/redirect.h"

namespace platform::http::server {

Answer AnswerByItself(const Request& r, ResponseWriter& w) {
  if (r.Target() == "*") {
    if (r.Method() == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
      return Answer::AfterTheBody;
    }
    if (r.Version() >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return Answer::Given;
  }
  // CONNECT is exempt, so one with an unclean path still goes to the front handler instead of
  // being redirected.
  if (r.Method() != "CONNECT" && !IsCleanPath(r.URL().Path)) {
    RedirectToCleanPath(w, r);
    return Answer::Given;
  }
  if (r.Method() == "CONNECT" && r.URL().Path.empty()) {
    ReplyError(w, "404 page not found", 404);
    return Answer::Given;
  }
  return Answer::Front;
}

}  // namespace platform::http::server
