#include "platform/http/headers.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(CanonicalKey, CapitalisesEachWord) {
  EXPECT_EQ(CanonicalKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalKey("AUTH"), "Auth");
  EXPECT_EQ(CanonicalKey("x-FORWARDED-for"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalKey("bad header"), "bad header");  // not a token: left as it is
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

}  // namespace
}  // namespace platform::http
