#include "src/controller/test/inicial.h"

#include "core/response/response.h"
#include "platform/console/console.h"
#include "platform/http/form.h"
#include "src/lib/error/errors.h"

namespace test {
namespace {

// The user line, without its line feed.
std::string userLine(const std::optional<auth::UserData>& user) {
  if (!user) return "<nil>";
  // The tokens are secrets: their fields show the name only, whatever they hold.
  std::string line;
  line.reserve(96 + user->UserId.size() + user->Email.size() + user->Name.size() + user->Username.size() +
               user->Avatar.size() + user->Language.size());
  line.append("&{UserId:").append(user->UserId).append(" Email:").append(user->Email);
  line.append(" Name:").append(user->Name).append(" Username:").append(user->Username);
  line.append(" Token: UrlToken: Avatar:").append(user->Avatar).append(" Language:").append(user->Language);
  line.append(" Errors:[]}");
  return line;
}

// The reply's list, the same for every request, so encoded once: made once, never destroyed (a
// loop may still be replying while the process exits).
const platform::json::Encoded& replyList() {
  static const auto* encoded = [] {
    error::Errors list;
    list.InvalidParameter("username", "Usuário não disponível");
    list.InternalError("Ocorreu um erro interno");
    list.ActionForbidden("Ocorreu um erro interno2");
    return new platform::json::Encoded(list);
  }();
  return *encoded;
}

}  // namespace

platform::Task<void> Inicial(router::ResponseWriter&, router::Request& r, std::vector<std::string>) {
  auto [user, found] = co_await auth::GetUser(r);
  // The user line and the found flag, handed over together: one print, the same bytes.
  std::string printed = userLine(user);
  printed.append(found ? "\ntrue\n" : "\nfalse\n");
  co_await platform::console::Print(printed);

  auto [form, err] = co_await platform::http::ParseForm(r);
  if (err) {
    std::string failure = "ParseForm() err: " + err.Text();
    co_await platform::console::Print(failure);
    co_return;
  }
  response::JSON(replyList());
}

}  // namespace test
