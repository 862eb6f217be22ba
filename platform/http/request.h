// Request: one incoming HTTP request as the server hands it to the front handler.
//
//   r.Method();              // "GET", exactly as the request line gave it
//   r.URL().Path;            // decoded path, "/a/b" for "/a%2Fb?x=1"
//   r.URL().RawQuery;        // "x=1"
//   r.Header().Get("auth");  // first value, names matched without regard to case
//   auto body = co_await r.ReadBody(limit);   // reads the body lazily, at most limit + 1 bytes
//
// A Request is valid for one dispatch and belongs to the server; it is not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/headers.h"
#include "platform/http/target.h"
#include "platform/task/task.h"

namespace platform::http {

// Where a request's body comes from: the connection that carried it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends body bytes to `out` until the body ends or `out` holds more than `limit` bytes.
  virtual Task<Error> ReadBody(std::string& out, std::uint64_t limit) = 0;
};

class Request {
 public:
  Request(std::string method, std::string target, int version, ParsedTarget url, Headers header, BodySource* body)
      : method_(std::move(method)),
        target_(std::move(target)),
        version_(version),
        url_(std::move(url)),
        header_(std::move(header)),
        body_(body) {}

  std::string_view Method() const { return method_; }
  std::string_view Target() const { return target_; }  // the request line's target, raw
  int Version() const { return version_; }              // 10 or 11
  const ParsedTarget& URL() const { return url_; }
  const Headers& Header() const { return header_; }

  // Reads the body: at most `limit` + 1 bytes, so a caller can tell "too long" from "exactly".
  Task<Result<std::string>> ReadBody(std::uint64_t limit);

 private:
  std::string method_;
  std::string target_;
  int version_;
  ParsedTarget url_;
  Headers header_;
  BodySource* body_;
};

}  // namespace platform::http
