#include "src/controller/test/inicial.h"

#include "core/response/response.h"
#include "platform/console/console.h"
#include "platform/http/form.h"
#include "src/lib/error/errors.h"

namespace test {

std::string userLine(const std::optional<auth::UserData>& user) {
  if (!user) return "<nil>";
  // The tokens are secrets: their fields show the name only, whatever they hold.
  return "&{UserId:" + user->UserId + " Email:" + user->Email + " Name:" + user->Name + " Username:" + user->Username +
         " Token: UrlToken: Avatar:" + user->Avatar + " Language:" + user->Language + " Errors:[]}";
}

platform::Task<void> Inicial(router::ResponseWriter&, router::Request& r, std::vector<std::string>) {
  auto [user, found] = co_await auth::GetUser(r);
  platform::console::Print(userLine(user) + "\n");
  platform::console::Print(found ? "true\n" : "false\n");

  error::Errors list;
  auto [form, err] = co_await platform::http::ParseForm(r);
  if (err) {
    platform::console::Print("ParseForm() err: " + err.Text());
    co_return;
  }
  list.InvalidParameter("username", "Usuário não disponível");
  list.InternalError("Ocorreu um erro interno");
  list.ActionForbidden("Ocorreu um erro interno2");
  if (list.Has()) response::JSON(list);
}

}  // namespace test
