/*
 * Checks pair splitting, decoding and media type parsing on plain strings through parseQuery, Form
 * and ParseMediaType, so no request has to be built. The tables give each input its expected error
 * text, "" meaning success, and the result expected beside it. Several rows expect both an error
 * and a usable result, since an error does not empty the form.
 */
#include "platform/http/form.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// The pairs a walk over the form gives, as "key=value" texts joined by "|".
std::string pairsOf(const Form& form) {
  std::string joined;
  // The views point into buffers that ForEach reuses for the next pair, so their bytes are copied
  // here, within the call.
  form.ForEach([&](std::string_view key, std::string_view value) {
    if (!joined.empty()) joined += "|";
    joined.append(key).append("=").append(value);
  });
  return joined;
}

TEST(Form, QueriesDecodePairByPairAndNameTheFirstBadEscape) {
  struct Case {
    std::string query;
    std::string failure;  // "" when the query parses
    // Expected even when `failure` is set: "a=%zz&b=2&c=%yy" reports "%zz" and still gives "b=2".
    std::string pairs;
  } cases[] = {
      {"", "", ""},
      {"a=1&b=2", "", "a=1|b=2"},
      {"a=1;b=2", "", "a=1|b=2"},
      {"&&a&;=v;", "", "a=|=v"},
      {"k=a+b%20c&%41=%42", "", "k=a b c|A=B"},
      {"a==1&b", "", "a==1|b="},
      {"x=%zz", "invalid URL escape \"%zz\"", ""},
      {"a=1&b=%4", "invalid URL escape \"%4\"", "a=1"},
      {"a=%zz&b=2&c=%yy", "invalid URL escape \"%zz\"", "b=2"},
      {"a%=1", "invalid URL escape \"%\"", ""},
      {"a=%41%&b=1", "invalid URL escape \"%\"", "b=1"},
      {"a=%%41", "invalid URL escape \"%%4\"", ""},
      {"a=%\xff" "1", "invalid URL escape \"%\\xff1\"", ""},
  };
  for (const Case& c : cases) {
    auto [form, err] = http_internal::parseQuery(c.query);
    EXPECT_EQ(err.Text(), c.failure) << c.query;
    // The error's truth value is checked apart from its text, because callers branch on it.
    EXPECT_EQ(static_cast<bool>(err), !c.failure.empty()) << c.query;
    EXPECT_EQ(pairsOf(form), c.pairs) << c.query;
  }
}

TEST(Form, GetGivesTheFirstValueOfADecodedKey) {
  // "%61" decodes to a second "a", which must lose to the first. The "%zz" sets the error, yet the
  // lookups below still work.
  auto [form, err] = http_internal::parseQuery("a=1&b=&%61=3&c+d=%zz&c+d=4");
  ASSERT_TRUE(err);
  EXPECT_EQ(form.Get("a"), "1");
  // A key present with no value gives an empty string, distinct from the nullopt of an absent key.
  EXPECT_EQ(form.Get("b"), "");
  EXPECT_EQ(form.Get("c d"), "4");  // the pair with the bad escape is not there
  EXPECT_EQ(form.Get("z"), std::nullopt);
  EXPECT_EQ(Form().Get("a"), std::nullopt);
}

TEST(Form, MediaTypes) {
  struct Case {
    std::string value;
    // Stays filled beside an error only for "mime: invalid media parameter"; the other errors give
    // "".
    std::string mediaType;
    std::string failure;
  } cases[] = {
      {"text/plain", "text/plain", ""},
      {" Application/X-WWW-Form-Urlencoded ; charset=utf-8", "application/x-www-form-urlencoded", ""},
      {"text", "text", ""},
      {"a/b;", "a/b", ""},
      {"a/b; q=\"x;y\"; r=\"\\\"\"", "a/b", ""},
      {"", "", "mime: no media type"},
      {";", "", "mime: no media type"},
      {"a b", "", "mime: expected slash after first token"},
      {"text/", "", "mime: expected token after slash"},
      {"a/b c", "", "mime: unexpected content after media subtype"},
      {"a/b; =", "a/b", "mime: invalid media parameter"},
      {"a/b; q", "a/b", "mime: invalid media parameter"},
      {"a/b; q=\"open", "a/b", "mime: invalid media parameter"},
      {"a/b; q=1; q=2", "", "mime: duplicate parameter name"},
      {"text/plain; charset=utf-8; charset=utf-8", "", "mime: duplicate parameter name"},
      {"text/plain; charset=utf-8; CHARSET=\"utf-8\"", "", "mime: duplicate parameter name"},
  };
  for (const Case& c : cases) {
    auto [mediaType, err] = ParseMediaType(c.value);
    EXPECT_EQ(mediaType, c.mediaType) << c.value;
    EXPECT_EQ(err.Text(), c.failure) << c.value;
  }
}

}  // namespace
}  // namespace platform::http
