#include "platform/regex/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::regex {
namespace {

// Where each piece lies in the text: equal texts at other places are other matches.
std::vector<std::pair<long, std::size_t>> places(const std::optional<std::vector<std::string_view>>& found,
                                                 std::string_view text) {
  std::vector<std::pair<long, std::size_t>> out;
  if (!found) return out;
  for (std::string_view piece : *found)
    out.emplace_back(piece.data() == nullptr ? -1 : piece.data() - text.data(), piece.size());
  return out;
}

// Patterns of the shapes matched without the engine give what the engine gives for the same
// pattern in a group of its own, which no shape takes.
TEST(Regex, ShapesMatchAsTheEngineDoes) {
  const char* patterns[] = {
      R"(\/(.*))", R"((?m)\/(.*))",  R"((?m)\/orders\/(.*))", R"(\/healthz)", R"((?m)\/a\.b-c)", "(.*)",
      "",          R"((?m)\/x\(1\))"};
  const std::string texts[] = {"/",         "",       "/orders/7",    "/orders/", "/healthz", "/healthz/",
                               "/a\nb",     "/a\n",   "\n/a",         "/a.b-c",   "/aXb-c",   "/x(1)",
                               "/\xff\xfe", "/é\xc3", "/orders/7\n8", "/Healthz", "x/y"};
  for (const char* pattern : patterns) {
    Result<Regex> shaped = Regex::Compile(pattern);
    Result<Regex> engine = Regex::Compile(std::string("(?:") + pattern + ")");
    ASSERT_TRUE(shaped.Ok() && engine.Ok()) << pattern;
    ASSERT_EQ(shaped->Groups(), engine->Groups()) << pattern;
    for (const std::string& text : texts) {
      for (Regex::Anchor anchor : {Regex::Anchor::Start, Regex::Anchor::Both, Regex::Anchor::None}) {
        EXPECT_EQ(places(shaped->FindSubmatch(text, anchor), text), places(engine->FindSubmatch(text, anchor), text))
            << pattern << " on " << text << " anchor " << static_cast<int>(anchor);
      }
      // Fewer pieces asked for, or more than there are groups.
      std::string_view one[1], three[3];
      std::string_view engineOne[1], engineThree[3];
      EXPECT_EQ(shaped->Match(text, Regex::Anchor::Start, one), engine->Match(text, Regex::Anchor::Start, engineOne));
      EXPECT_EQ(one[0], engineOne[0]);
      EXPECT_EQ(shaped->Match(text, Regex::Anchor::Start, three),
                engine->Match(text, Regex::Anchor::Start, engineThree));
      for (int i = 0; i < 3; ++i) EXPECT_EQ(three[i], engineThree[i]) << pattern << " on " << text << " " << i;
    }
  }
}

}  // namespace
}  // namespace platform::regex
