#include "platform/http/headers.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(CanonicalKey, CapitalisesEachWord) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"Content-Type", "Content-Type"},  // already canonical
      {"AUTH", "Auth"},
      {"x-FORWARDED-for", "X-Forwarded-For"},
      {"x-1a-_b", "X-1a-_b"},                    // only letters change
      {"bad header", "bad header"},              // not a token: left as it is
      {"content-type\x01", "content-type\x01"},  // however far it is
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalKey(c.name), c.key) << c.name;
}

TEST(EqualFold, MatchesTheTwoCasesOfALetterOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Host", "Host", true}, {"Host", "hOST", true}, {"Host", "Hosts", false}, {"Host", "Hist", false},
      {"a-b", "A-B", true},   {"@", "`", false},      {"[", "{", false},        {"^", "~", false},
      {"Z", "z", true},       {"1", "1", true},       {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(Headers, MatchesNamesWithoutCaseAndSetReplaces) {
  Headers h;
  h.Add("auth", "first");
  h.Add("AUTH", "second");
  EXPECT_EQ(h.Get("Auth"), "first");
  EXPECT_EQ(h.Count("aUtH"), 2u);
  EXPECT_EQ(h.Count("Host"), 0u);
  h.Set("auth", "only");
  ASSERT_EQ(h.Lines().size(), 1u);
  EXPECT_EQ(h.Lines()[0].first, "Auth");
  EXPECT_EQ(h.Get("auth"), "only");
  EXPECT_EQ(h.Get("missing"), "");
}

// Blocks go back to the thread's spares and come out again: a new list holds none of an old one's
// lines, a moved one keeps its own, and a long list's block is not kept.
TEST(Headers, ListsThatReuseABlockStartEmpty) {
  for (int round = 0; round < 3; ++round) {
    std::vector<Headers> lists(6);
    for (std::size_t i = 0; i < lists.size(); ++i)
      lists[i].Set("X-Round", std::to_string(round) + "-" + std::to_string(i));
    Headers moved = std::move(lists[0]);
    EXPECT_EQ(moved.Get("x-round"), std::to_string(round) + "-0");
    Headers grown;
    for (int i = 0; i < 20; ++i) grown.Add("N" + std::to_string(i), "v");
  }
  Headers fresh;
  EXPECT_TRUE(fresh.Lines().empty());
  fresh.Set("Content-Type", "application/json");
  ASSERT_EQ(fresh.Lines().size(), 1u);
  EXPECT_EQ(fresh.Get("content-type"), "application/json");
  Headers next;
  next.Add("A", "1");
  EXPECT_EQ(next.Lines().size(), 1u);
  EXPECT_EQ(next.Get("X-Round"), "");
}

}  // namespace
}  // namespace platform::http
