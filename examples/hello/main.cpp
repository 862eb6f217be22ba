// hello: the smallest service on Rota. GET /hello answers {"message":"Olá"}; it uses no database
// and no identity service, so it needs no setting (PORT chooses the port, 8081 when unset).
#include "core/app/app.h"
#include "core/response/response.h"

namespace {

struct Greeting {
  std::string Message;
  static constexpr auto jsonFields = std::tuple{platform::json::Field{"message", &Greeting::Message}};
};

platform::Task<void> Hello(app::ResponseWriter& w, app::Request&, app::Vars) {
  response::JSON(w, 200, Greeting{"Olá"});
  co_return;
}

constexpr app::Route rows[] = {
    {"GET", "/hello", Hello},
};

}  // namespace

int main() { app::Run(rows); }
