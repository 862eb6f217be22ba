#include "platform/text/spare.h"

#include <gtest/gtest.h>

#include "platform/http/response.h"
#include "platform/json/encode.h"

namespace platform::text {
namespace {

TEST(Spare, AKeptBufferComesBackEmptyAndALargeOneStaysWithItsOwner) {
  std::string kept(1000, 'x');
  const char* storage = kept.data();
  GiveSpare(std::move(kept));
  std::string again = TakeSpare(10);
  EXPECT_EQ(again, "");
  EXPECT_EQ(again.data(), storage);
  EXPECT_GE(TakeSpare(300).capacity(), 300u);

  std::string large(64 * 1024, 'y');
  GiveSpare(std::move(large));
  // GiveSpare moves from a buffer only when it keeps it: this one it must leave whole.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_EQ(large.size(), 64u * 1024);
}

// A reply's body goes back to the thread once the reply is done: the next document encoded into it
// holds nothing of the last one.
TEST(Spare, ADocumentEncodedIntoALastReplysBodyIsExactlyItself) {
  {
    http::ResponseWriter w;
    w.Write(std::string(500, 'z'));
  }
  Result<std::string> encoded = json::Encode(std::vector<int>{1, 2});
  ASSERT_TRUE(encoded.Ok());
  EXPECT_EQ(*encoded, "[1,2]");
}

}  // namespace
}  // namespace platform::text
