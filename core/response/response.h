// JSON replies: through the writer a handler is given, or through the current response writer.
//
//   response::JSON(w, 201, order);        // status 201, "Content-Type: application/json", the document
//   response::JSON(w, error::NotFound, list);   // an error list is a document like any other
//   w.Header().Set("Allow", "GET, HEAD");  // headers first: the first status write fixes them
//   response::Status(w, 405);             // a status alone, no body
//
//   response::SetResponseWriter(&w);      // the front handler, at the start of every dispatch
//   response::JSON(list);                 // status 200 through the current writer
//   response::JSON(404, list);            // the same with another status
//
// JSON encodes `data` (see platform/json/encode.h for what can be encoded and how) and writes it as
// the whole reply, with no newline after it. A value with no JSON form (an infinity, NaN) gives
// instead the 500 text reply with the encoder's error text. A second JSON in the same request
// appends its document; the first status and headers stand. The forms without `w` write through
// the writer current when JSON starts: that of the very request whose task calls it. When the
// front handler set none, they write nothing: they log "response: JSON with no response writer
// set" and mark the request, and the start-up path's guard (core/app) answers it with a 500.
#pragma once

#include "platform/http/response.h"
#include "platform/json/encode.h"

namespace response {

using ResponseWriter = platform::http::ResponseWriter;

// The status of every JSON reply that names none.
inline constinit int responseCode = 200;

void SetResponseWriter(ResponseWriter* w);

namespace response_internal {
// What the templates below call: the reply from the encoded document, or the 500 from its failure.
void writeJSON(ResponseWriter& w, platform::Result<std::string> encoded, int status);
void writeJSON(platform::Result<std::string> encoded, int status);
}  // namespace response_internal

template <class T>
void JSON(ResponseWriter& w, int status, const T& data) {
  response_internal::writeJSON(w, platform::json::Encode(data), status);
}

template <class T>
void JSON(ResponseWriter& w, const T& data) {
  response_internal::writeJSON(w, platform::json::Encode(data), responseCode);
}

// A reply of `status` with no body and no "Content-Type".
void Status(ResponseWriter& w, int status);

template <class T>
void JSON(const T& data) {
  response_internal::writeJSON(platform::json::Encode(data), responseCode);
}

// The JSON reply with `status` instead of responseCode; a value with no JSON form still gets 500.
template <class T>
void JSON(int status, const T& data) {
  response_internal::writeJSON(platform::json::Encode(data), status);
}

// True when, in the request this task serves, a JSON without `w` found no writer to write to.
bool ReplyLost();

}  // namespace response
