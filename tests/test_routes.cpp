// Route tables for the test server: the service's own main over a table the test picks with
// ROTA_TEST_TABLE, so tests can reach handlers that fail, wait, or write large bodies.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/request/request.h"
#include "core/response/response.h"
#include "platform/http/form.h"
#include "platform/task/task.h"
#include "routes/routes.h"
#include "src/lib/auth/auth.h"
#include "src/lib/curl/curl.h"
#include "src/lib/error/errors.h"

namespace {

using router::Request;
using router::ResponseWriter;
using platform::Task;

Task<void> fail(ResponseWriter&, Request&, std::vector<std::string>) {
  throw std::runtime_error("handler failed on purpose");
  co_return;
}

// Writes vars[1] bytes of "x".
Task<void> big(ResponseWriter& w, Request&, std::vector<std::string> vars) {
  w.Write(std::string(std::stoul(vars[1]), 'x'));
  co_return;
}

struct Echo {
  std::string method;
  std::string path;
  std::string seen;
  static constexpr auto jsonFields = std::tuple{platform::json::Field{"method", &Echo::method},
                                                platform::json::Field{"path", &Echo::path},
                                                platform::json::Field{"seen", &Echo::seen}};
};

// Waits vars[1] milliseconds between reading the method and replying, so concurrent requests
// interleave on the loop's threads.
Task<void> slow(ResponseWriter&, Request& r, std::vector<std::string> vars) {
  std::string method(request::Method());
  co_await platform::task::Sleep(std::chrono::milliseconds(std::stoul(vars[1])));
  response::JSON(Echo{method, r.URL().Path, std::string(request::Method())});
}

// Reads the method, waits vars[2] milliseconds in the way vars[1] names, then replies with what it
// sees: a wait that loses the request context shows as a wrong "seen" or a reply on another connection.
Task<void> waitThenReply(ResponseWriter&, Request& r, std::vector<std::string> vars) {
  std::string method(request::Method());
  const std::string& kind = vars[1];
  std::chrono::milliseconds delay(std::stoul(vars[2]));
  std::string seen;
  if (kind == "timer") {
    // A plain Asio timer on the loop: nothing of ours between the wait and the handler.
    boost::asio::steady_timer timer(platform::task::Loop(), delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  } else if (kind == "sleep") {
    co_await platform::task::Sleep(delay);
  } else if (kind == "blocking") {
    seen = co_await platform::task::RunBlocking([delay] {
      std::this_thread::sleep_for(delay);
      return std::string(request::Method());
    });
  } else {
    const char* peer = std::getenv("ROTA_TEST_PEER");
    // Named, not a temporary: g++ 12 destroys temporaries inside a co_await twice.
    curl::Request call{.Url = std::string("http://") + (peer != nullptr ? peer : "") + "/" + vars[2]};
    auto [body, err] = co_await curl::Curl(call);
    if (err) seen = "call failed: " + err.Text() + ";";
  }
  seen += request::Method();
  response::JSON(Echo{method, r.URL().Path, seen});
}

// Replies with the body it read.
Task<void> echo(ResponseWriter& w, Request& r, std::vector<std::string>) {
  auto body = co_await r.ReadBody(1 << 20);
  w.Header().Set("Content-Type", "text/plain");
  w.Write(body.Ok() ? *body : "error: " + body.Failure().Text());
}

// Looks the caller up at the identity service; writes the user's name, or "none".
Task<void> user(ResponseWriter& w, Request& r, std::vector<std::string>) {
  auto [record, found] = co_await auth::GetUser(r);
  w.Write(found ? record->Name : "none");
}

// Writes the value of the request's header named vars[1].
Task<void> header(ResponseWriter& w, Request& r, std::vector<std::string> vars) {
  w.Write(r.Header().Get(vars[1]));
  co_return;
}

Task<void> vars(ResponseWriter&, Request&, std::vector<std::string> vars) {
  response::JSON(vars);
  co_return;
}

Task<void> first(ResponseWriter& w, Request&, std::vector<std::string>) {
  w.Header().Set("X-First", "1");
  w.WriteHeader(201);
  w.Write("first;");
  co_return;
}

Task<void> second(ResponseWriter& w, Request&, std::vector<std::string>) {
  w.Header().Set("X-Second", "1");
  w.WriteHeader(202);
  w.Write("second;");
  co_return;
}

// Sets header lines out of name order, one name twice.
Task<void> headers(ResponseWriter& w, Request&, std::vector<std::string>) {
  w.Header().Set("Zeta", "z");
  w.Header().Add("X-Multi", "1");
  w.Header().Set("Alpha", "a");
  w.Header().Add("X-Multi", "2");
  w.Write("ok");
  co_return;
}

// Replies with the status vars[1] and a header value holding CR and LF.
Task<void> status(ResponseWriter& w, Request&, std::vector<std::string> vars) {
  w.Header().Set("X-Lines", "a\rb\nc\r\n");
  w.WriteHeader(std::stoi(vars[1]));
  co_return;
}

// Replies "ok" with each pair of the query as a header line of its own.
Task<void> lines(ResponseWriter& w, Request& r, std::vector<std::string>) {
  auto [pairs, err] = co_await platform::http::ParseForm(r);
  pairs.ForEach([&](std::string_view key, std::string_view value) { w.Header().Add(std::string(key), std::string(value)); });
  w.Write("ok");
}

Task<void> infinity(ResponseWriter&, Request&, std::vector<std::string>) {
  response::JSON(std::vector<double>{1.5, 1.0 / 0.0});
  co_return;
}

Task<void> errorList(ResponseWriter&, Request&, std::vector<std::string>) {
  error::Errors list;
  list.InvalidParameter("username", "Usuário não disponível");
  list.InternalError("Ocorreu um erro interno");
  response::JSON(list);
  co_return;
}

// Replies with the form's pairs as decoded "key=value" texts, the first value of "a", and the
// parse failure, if any.
Task<void> form(ResponseWriter&, Request& r, std::vector<std::string>) {
  auto [values, err] = co_await platform::http::ParseForm(r);
  std::vector<std::string> seen;
  values.ForEach([&](std::string_view key, std::string_view value) {
    seen.push_back(std::string(key) + "=" + std::string(value));
  });
  seen.push_back("a: " + values.Get("a").value_or("none"));
  if (err) seen.push_back("error: " + err.Text());
  response::JSON(seen);
}

constexpr router::Route mainRows[] = {
    {R"(\/fail)", fail},        {R"(\/big\/(\d+))", big}, {R"(\/slow\/(\d+))", slow},
    {R"(\/echo)", echo},        {R"(\/vars(.*))", vars},  {R"(\/twice)", first},
    {R"(\/twice)", second},     {R"(\/inf)", infinity},  {R"(\/headers)", headers},
    {R"(\/form)", form},        {R"(\/user)", user},        {R"(\/header\/(.+))", header},
    {R"(\/wait\/(timer|sleep|blocking|call)\/(\d+)\/.*)", waitThenReply},
    {R"(\/status\/(\d+))", status},  {R"(\/lines)", lines},
};
constexpr router::Route brokenRows[] = {{R"(\/(.*))", first}, {R"(\/()", second}};
constexpr router::Route errorRows[] = {{R"(\/(.*))", errorList}};

router::Routes pick() {
  const char* table = std::getenv("ROTA_TEST_TABLE");
  std::string name = table != nullptr ? table : "main";
  if (name == "empty") return router::Routes{};
  if (name == "broken") return router::Routes{brokenRows};
  if (name == "errors") return router::Routes{errorRows};
  return router::Routes{mainRows};
}

}  // namespace

namespace routes {
const router::Routes Routes = pick();
}  // namespace routes
