/*
 * Checks that the inflated text, the error and the completeness flag don't depend on how the
 * stream is cut into pieces. A helper feeds a compressed sample piece by piece to a fresh
 * inflater, stopping at the first failure. The tests then vary the piece size, damage or shorten
 * the stream, and move the cap around the text's exact length.
 */
#include "platform/http/client/gunzip.h"

#include <gtest/gtest.h>

#include "tests/support/gzip.h"

namespace platform::http::client {
namespace {

using testing_support::Gzip;

// `stream` fed in pieces of `piece` bytes: what came out, the first failure, and whether it ended.
struct Outcome {
  std::string out;
  std::string failure;
  bool complete;
};
Outcome inflate(const std::string& stream, std::size_t piece, std::size_t cap = 1 << 20) {
  Gunzip g;
  Outcome o;
  for (std::size_t at = 0; at < stream.size() && o.failure.empty(); at += piece)
    o.failure = g.Feed(std::string_view(stream).substr(at, piece), o.out, cap).Text();
  o.complete = g.Complete();
  return o;
}

std::string sample() {
  std::string text;
  // The text comes to 157930 bytes, under the helper's default cap but over nine 16384-byte
  // chunks, so feeding the stream whole makes Feed loop.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  return text;
}

TEST(Gunzip, InflatesWhateverThePiecesAre) {
  const std::string text = sample();
  const std::string gz = Gzip(text);
  for (std::size_t piece : {gz.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    Outcome o = inflate(gz, piece);
    EXPECT_EQ(o.out, text) << piece;
    EXPECT_EQ(o.failure, "") << piece;
    EXPECT_TRUE(o.complete) << piece;
  }
  // The 13 extra bytes in pieces of 5 leave at least one piece wholly past the end, for which Feed
  // returns early.
  Outcome trailing = inflate(gz + "after the end", 5);
  EXPECT_EQ(trailing.out, text);
  EXPECT_TRUE(trailing.complete);
  EXPECT_TRUE(inflate("", 1).complete);  // nothing fed is nothing missing
}

TEST(Gunzip, SaysWhatIsWrongWithABadStream) {
  const std::string gz = Gzip(sample());
  std::string corrupt = gz;
  corrupt[gz.size() / 2] = static_cast<char>(corrupt[gz.size() / 2] ^ 0x55);
  // Losing 3 bytes cuts into the 8-byte gzip trailer: no call fails, and only Complete tells.
  struct Case {
    const char* name;
    std::string stream;
    const char* failure;
    bool complete;
  } cases[] = {
      {"not gzip at all", "plain text, not gzip", "gzip: invalid header", false},
      {"corrupt in the middle", corrupt, "flate: corrupt input", false},
      {"cut short", gz.substr(0, gz.size() - 3), "", false},
  };
  for (const Case& c : cases) {
    Outcome o = inflate(c.stream, 512);
    EXPECT_EQ(o.failure, c.failure) << c.name;
    EXPECT_EQ(o.complete, c.complete) << c.name;
  }
}

TEST(Gunzip, StopsAtTheCapAndKeepsWhatFits) {
  const std::string text = sample();
  const std::string gz = Gzip(text);
  // A cap equal to the text's length passes, since the trailer then adds 0 bytes to 0 left.
  Outcome exact = inflate(gz, 100, text.size());
  EXPECT_EQ(exact.failure, "");
  EXPECT_EQ(exact.out, text);

  Outcome over = inflate(gz, 100, text.size() - 1);
  EXPECT_EQ(over.failure, kBodyTooLarge);
  EXPECT_EQ(over.out, text.substr(0, text.size() - 1));

  // What a cap bounds is the output, however small the input: 64 MiB of zeros is about 64 KB.
  Outcome bomb = inflate(testing_support::GzipOfZeros(64 << 20), 1 << 16, 1 << 20);
  EXPECT_EQ(bomb.failure, kBodyTooLarge);
  EXPECT_EQ(bomb.out.size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace platform::http::client
