// The request context: the request and response writer of the dispatch the running task serves.
//
//   context::Context* c = context::Current();   // null outside a request's task
//
// The front handler fills it in (response::SetResponseWriter, request::SetRequest); Method and JSON
// read it. It lives in the storage of the connection's own task (platform/task), which is on the
// thread whenever that task runs, whatever the handler awaits. Each dispatch starts with it empty.
#pragma once

namespace platform::http {
class Request;
class ResponseWriter;
}  // namespace platform::http

namespace context {

struct Context {
  platform::http::Request* request;
  platform::http::ResponseWriter* writer;
  bool replyLost;  // JSON ran while no writer was set: its reply went nowhere
};

// The context of the task running on this thread; null outside a request's task.
Context* Current();

}  // namespace context
