/*
 * Feeds JSON bodies to Decode and compares the outcome with what each table row expects. A row
 * gives a body, whether decoding succeeds, three of the record's texts and the length of its list;
 * a row that must fail is checked for failing, not for the failure's wording. One more text, built
 * outside the table, shows that a deeply nested unknown member is skipped and the member after it
 * is still read.
 */
#include "platform/json/decode.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace platform::json {
namespace {

// A record shaped like the identity service's user record: texts, and a list of records.
struct Entry {
  std::string Type;
  std::string Parameter;
  std::string Message;
  static constexpr auto jsonFields =
      std::tuple{Field{"type", &Entry::Type}, Field{"parameter", &Entry::Parameter}, Field{"message", &Entry::Message}};
};

struct User {
  std::string UserId;
  std::string Email;
  std::string Name;
  std::string Username;
  std::string Token;
  std::string UrlToken;
  std::string Avatar;
  std::string Language;
  std::vector<Entry> Errors;
  static constexpr auto jsonFields = std::tuple{
      Field{"id_user", &User::UserId}, Field{"email", &User::Email},         Field{"name", &User::Name},
      Field{"username", &User::Username}, Field{"token", &User::Token},     Field{"url_token", &User::UrlToken},
      Field{"avatar", &User::Avatar},   Field{"language", &User::Language}, Field{"errors", &User::Errors}};
};

TEST(Decode, FollowsTheRulesForUserRecords) {
  // The row with the long s splits its literal after \xbf because a hex escape takes all the hex
  // digits that follow, and the e of "er" would be one.
  struct Case {
    std::string body;
    bool ok;
    std::string id, email, name;
    // Rows may leave this out. The row that gives errors twice expects 0, as the second array
    // clears the entry read from the first.
    std::size_t errors = 0;
  } cases[] = {
      {"{}", true, "", "", ""},
      {" null \r\n", true, "", "", ""},
      {R"({"id_user":"7","email":"a@b","name":"Ana"})", true, "7", "a@b", "Ana"},
      {R"({"ID_USER":"7","EMAIL":"a@b","Name":"Ana"})", true, "7", "a@b", "Ana"},
      {"{\"id_u\xc5\xbf" "er\":\"s\",\"\xe2\x84\xaa\":1,\"emai\xc4\xb1\":\"no\"}", true, "s", "", ""},  // long s; Kelvin; dotless i is no i
      {R"({"x":{"deep":[1,{"a":[null,true]}]},"id_user":"1","more":[[[]]]})", true, "1", "", ""},
      {R"({"id_user":"1","id_user":null,"name":"a","name":"b"})", true, "1", "", "b"},
      {R"({"id_user":"\u00e9\ud83d\ude00\ud800x\"\\\/\n"})", true, "é😀\xef\xbf\xbdx\"\\/\n", "", ""},
      {"{\"id_user\":\"\xff\xc3\"}", true, "\xef\xbf\xbd\xef\xbf\xbd", "", ""},
      {R"({"errors":[]})", true, "", "", ""},
      {R"({"errors":null})", true, "", "", ""},
      {R"({"errors":[{"type":"t","message":"m"}]})", true, "", "", "", 1},
      {R"({"errors":[null]})", true, "", "", "", 1},
      {R"({"errors":[{"type":"t"}],"errors":[]})", true, "", "", "", 0},
      {R"({"id_user":7})", false, "", "", ""},
      {R"({"id_user":true})", false, "", "", ""},
      {R"({"errors":{}})", false, "", "", ""},
      {R"({"errors":[1]})", false, "", "", ""},
      {R"([])", false, "", "", ""},
      {R"("text")", false, "", "", ""},
      {"", false, "", "", ""},
      {"<html>error</html>", false, "", "", ""},
      {R"({"id_user":"1"} x)", false, "", "", ""},
      {R"({"id_user":"1")", false, "", "", ""},
      {R"({"id_user":"1",})", false, "", "", ""},
      {R"({"a":01})", false, "", "", ""},
      {"{\"a\":\"\x01\"}", false, "", "", ""},
      {std::string(20000, '[') + std::string(20000, ']'), false, "", "", ""},
  };
  for (const Case& c : cases) {
    Result<User> user = Decode<User>(c.body);
    EXPECT_EQ(user.Ok(), c.ok) << c.body << ": " << user.Failure().Text();
    // The record is looked into only when decoding succeeded and was meant to.
    if (!user.Ok() || !c.ok) continue;
    EXPECT_EQ(user->UserId, c.id) << c.body;
    EXPECT_EQ(user->Email, c.email) << c.body;
    EXPECT_EQ(user->Name, c.name) << c.body;
    // For [null] this is 1, since the decoder appends the entry before it reads the null.
    EXPECT_EQ(user->Errors.size(), c.errors) << c.body;
  }
  // The object and 9000 arrays nest 9001 deep, within kMaxDepth of 10000; the table's 20000 arrays
  // go past it.
  std::string nested = R"({"x":)" + std::string(9000, '[') + std::string(9000, ']') + R"(,"name":"n"})";
  Result<User> deep = Decode<User>(nested);
  ASSERT_TRUE(deep.Ok()) << deep.Failure().Text();
  EXPECT_EQ(deep->Name, "n");
}

}  // namespace
}  // namespace platform::json
