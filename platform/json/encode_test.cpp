/*
 * Encodes values and compares the text with literals written out in full. The string tests cover
 * the escapes, then their position within a longer text; the others cover records, number formats,
 * failures and values encoded beforehand. The two local records take the encoder through its
 * branches for optionals, variants, maps, lists and keys that need an escape.
 */
#include "platform/json/encode.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform::json {
namespace {

TEST(Encode, EscapesStringsByTheHouseRules) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\", R"("\"\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"á ç ção €𝄞", "\"á ç ção €𝄞\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays as it is
  };
  for (const Case& c : cases) {
    Result<std::string> e = Encode(c.text);
    ASSERT_TRUE(e.Ok()) << c.text;
    EXPECT_EQ(*e, c.json) << c.text;
  }
}

// Plain bytes are copied eight at a time: an escape must be found wherever it falls in a word, and
// the bytes around it come out whole.
TEST(Encode, FindsEscapesAtEveryOffsetOfALongText) {
  struct Special {
    std::string text;
    // Without the surrounding quotes, which the comparison below adds.
    std::string json;
  } specials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {" ", " "},
      {"\x7f", "\x7f"},
      {"é", "é"},
      {"\xff", R"(\ufffd)"},
      {"\u2028", R"(\u2028)"},
  };
  for (const Special& special : specials) {
    // The padding is 17 bytes in total, so a one-byte special makes a text of 18. With SSE2,
    // offsets 0 to 15 fall in the first sixteen-byte block, while 16 and 17 are left to the
    // byte-by-byte loop; a shorter text would miss one of the two paths.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string before(at, 'a');
      std::string after(17 - at, 'b');
      Result<std::string> e = Encode(before + special.text + after);
      ASSERT_TRUE(e.Ok());
      EXPECT_EQ(*e, '"' + before + special.json + after + '"') << special.json << " at " << at;
    }
  }
}

struct Inner {
  int n = 0;
  std::optional<std::vector<std::string>> absent;
  // The second key is not plain, so the encoder writes it through String and adds the colon
  // itself; "n" goes through PlainKey.
  static constexpr auto jsonFields = std::tuple{Field{"n", &Inner::n}, Field{"<absent>", &Inner::absent}};
};
struct Outer {
  std::string name;
  std::vector<Inner> inners;
  std::variant<std::nullptr_t, bool, double> any;
  std::map<std::string, int> counts;
  static constexpr auto jsonFields = std::tuple{Field{"name", &Outer::name}, Field{"inners", &Outer::inners},
                                                Field{"any", &Outer::any}, Field{"counts", &Outer::counts}};
};

TEST(Encode, WritesRecordsInFieldOrderCompactly) {
  // The bool alternative holds true, and the map is given b before a to show that output follows
  // key order.
  Outer value{"x", {Inner{1, std::nullopt}, Inner{2, std::vector<std::string>{}}}, true, {{"b", 2}, {"a", 1}}};
  EXPECT_EQ(
      *Encode(value),
      R"({"name":"x","inners":[{"n":1,"\u003cabsent\u003e":null},{"n":2,"\u003cabsent\u003e":[]}],"any":true,"counts":{"a":1,"b":2}})");
  EXPECT_EQ(*Encode(std::vector<int>{}), "[]");
  EXPECT_EQ(*Encode(nullptr), "null");
}

TEST(Encode, WritesNumbersInShortestForm) {
  // Exponent form starts at 1e21 and below 1e-6, so 1e20 and 0.000001 sit just inside the fixed
  // form. For 1e-7 to_chars gives 1e-07, and the encoder drops the zero.
  struct Case {
    double value;
    const char* json;
  } cases[] = {{0, "0"},         {100, "100"},           {1.5, "1.5"},
               {-0.25, "-0.25"}, {1e21, "1e+21"},        {1e20, "100000000000000000000"},
               {1e-7, "1e-7"},   {0.000001, "0.000001"}, {0.1, "0.1"}};
  for (const Case& c : cases) EXPECT_EQ(*Encode(c.value), c.json) << c.value;
}

TEST(Encode, FailsOnValuesWithoutJsonForm) {
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    // The 1 is already written when the bad element fails, so this also checks that Finish returns
    // the failure and not the partial text.
    Result<std::string> e = Encode(std::vector<double>{1, bad});
    ASSERT_FALSE(e.Ok());
    EXPECT_NE(e.Failure().Text().find("json: unsupported value: "), std::string::npos);
  }
}

// An Encoded is written as its value would be, inside a document too, and keeps a failure.
TEST(Encode, EncodedValuesStandForTheirValues) {
  Outer value{"<x>", {Inner{1, std::nullopt}}, 2.5, {{"k", 1}}};
  Encoded once(value);
  // The stored text goes out through Raw, so the escapes made for "<x>" are not escaped again.
  EXPECT_EQ(*Encode(once), *Encode(value));
  EXPECT_EQ(*Encode(std::vector<Encoded>{Encoded(1), Encoded("é")}), R"([1,"é"])");

  // Construction keeps the failure; it surfaces when WriteTo passes its text to the writer.
  Encoded bad(std::numeric_limits<double>::quiet_NaN());
  Result<std::string> e = Encode(std::vector<Encoded>{Encoded(1), bad});
  ASSERT_FALSE(e.Ok());
  EXPECT_EQ(e.Failure().Text(), Encode(std::numeric_limits<double>::quiet_NaN()).Failure().Text());
}

}  // namespace
}  // namespace platform::json
