/*
 * Table tests of path cleaning, target parsing and percent-coding, with rows of inputs and
 * expected results. They also tie CleanPath and IsCleanPath together, so that for these rows a
 * change to one without the other shows up. The loops stream the input into their assertions, to
 * name the failing row.
 */
#include "platform/http/target.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(CleanPath, BringsPathsIntoCleanForm) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "/"},           {"/", "/"},         {"a/b", "/a/b"},        {"//", "/"},
      {"/a//b", "/a/b"},   {"/a/./b", "/a/b"}, {"/a/b/..", "/a"},      {"/a/b/../", "/a/"},
      {"/..", "/"},        {"/../a", "/a"},    {"/a//b/../c", "/a/c"}, {"/x/", "/x/"},
      {"/a/.", "/a"},      {"/a/./", "/a/"},   {"/.../", "/.../"},     {"/a/../..//b/", "/b/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    // The string_view makes this compare characters; two const char* would compare addresses.
    EXPECT_EQ(IsCleanPath(c.path), std::string_view(c.path) == c.clean) << c.path;
    EXPECT_TRUE(IsCleanPath(c.clean)) << c.clean;
  }
  // These rows have no expected text: the two functions are held against each other, near misses
  // such as "..b" and ".a" included.
  for (const char* path : {"/a/b/", "/a/..b", "/.a/", "/a./b", "//a", "/a/.", "/a/..", "/./", "a", "/a/b//"})
    EXPECT_EQ(IsCleanPath(path), CleanPath(path) == path) << path;
}

TEST(ParseTarget, SplitsAndDecodes) {
  struct Case {
    const char* method;
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"GET", "/a%2Fb?x=1", "/a/b", "x=1"},
      {"GET", "/a?x=%zz", "/a", "x=%zz"},
      {"GET", "/a%0Ab", "/a\nb", ""},
      {"GET", "/?", "/", ""},
      {"GET", "*", "*", ""},
      {"GET", "http://example.com/p?q", "/p", "q"},
      {"GET", "http://example.com", "", ""},
      {"CONNECT", "example.com:443", "", ""},
      {"CONNECT", "/tunnel", "/tunnel", ""},
      {"GET", "/a+b", "/a+b", ""},
  };
  for (const Case& c : cases) {
    auto url = ParseTarget(c.method, c.target);
    // ASSERT ends the test here, as the lines below dereference `url`.
    ASSERT_TRUE(url) << c.target;
    EXPECT_EQ(url->Path, c.path) << c.target;
    EXPECT_EQ(url->RawQuery, c.query) << c.target;
  }
  // A bad escape is refused in a path, while the row "/a?x=%zz" above keeps one in the query,
  // which is not decoded.
  for (const char* bad : {"/a%zz", "/a%2", "/a%", "a/b", "/a\x01"}) EXPECT_FALSE(ParseTarget("GET", bad)) << bad;
}

TEST(PercentDecode, ResolvesEscapesAndReplacesTheOutput) {
  struct Case {
    const char* text;
    Plus plus;
    const char* out;
  } cases[] = {
      {"/plain", Plus::Kept, "/plain"},  {"a+b", Plus::Kept, "a+b"},     {"a+b", Plus::Blank, "a b"},
      {"%41+%42", Plus::Kept, "A+B"},    {"%41+%42", Plus::Blank, "A B"}, {"", Plus::Blank, ""},
  };
  for (const Case& c : cases) {
    // The old content shows that the output is replaced and not appended to, whether the text is
    // copied or decoded.
    std::string out = "left over";
    EXPECT_FALSE(PercentDecode(c.text, c.plus, out)) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
  }
  std::string out;
  EXPECT_EQ(PercentDecode("ab%4", Plus::Kept, out), 2u);
}

TEST(EscapePath, KeepsPathBytesAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/a/b;c=d@e:f"), "/a/b;c=d@e:f");
  EXPECT_EQ(EscapePath("/a b/é?<"), "/a%20b/%C3%A9%3F%3C");
}

}  // namespace
}  // namespace platform::http
