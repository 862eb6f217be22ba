/*
 * Checks JSON text in full and then reads it piece by piece. Validate makes one pass over the text
 * and returns the first syntax error; Reader moves a position through the same text and mostly
 * leaves out bounds and syntax checks, so it must be given text that has passed Validate. A
 * reading loop peeks at the kind of the next value and calls the method for it. For containers,
 * BeginObject or BeginArray tells whether there is a first item, and More, called after each item,
 * whether another follows. Both passes use one byte table to get over plain string content
 * quickly.
 */
#include "platform/json/decode.h"

#include <array>
#include <cstdio>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace platform::json {
namespace {

// JSON allows just these four; std::isspace would also take the vertical tab and the form feed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes a string's text holds mostly: a run of them is looked at once and copied whole. For
// the check, all but the quote, the backslash and the control bytes; for the reading, also not
// the bytes from 0x80 up, which are decoded as UTF-8.
struct StringBytes {
  // Bytes from 0x80 up count as plain here, so badly formed UTF-8 passes the check and is mended
  // during reading.
  std::array<bool, 256> checked{};
  std::array<bool, 256> read{};
};

// Built at compile time. The loop starts at 0x20, which leaves the control bytes false in both
// tables; "a" is true in both, 0xC3 in `checked` alone.
constexpr StringBytes kStringBytes = [] {
  StringBytes bytes;
  for (int c = 0x20; c < 256; ++c) {
    bytes.checked[c] = c != '"' && c != '\\';
    bytes.read[c] = bytes.checked[c] && c < 0x80;
  }
  return bytes;
}();

// Shows one byte, so a character of several bytes appears as its first: "é" in UTF-8 reads '\xc3'.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    char text[8];
    // Without the cast a negative char would be widened and print as ffffffc3. The six characters
    // and the NUL fit the buffer of 8.
    std::snprintf(text, sizeof text, "'\\x%02x'", static_cast<unsigned char>(c));
    return text;
  }
  return std::string("'") + c + "'";
}

// A syntax checker with an explicit stack, so deep nesting costs heap, not the thread's stack.
class Validator {
 public:
  explicit Validator(std::string_view text) : t_(text) {}

  // An Error tests true when it holds a failure. A complete value must be followed by blanks
  // alone, so "{} x" fails at the "x".
  Error Run() {
    blanks();
    if (Error e = value()) return e;
    blanks();
    if (p_ != t_.size()) return Error("invalid character " + quoteChar(t_[p_]) + " after top-level value");
    return Error();
  }

 private:
  Error end() { return Error("unexpected end of JSON input"); }
  // Reads the byte at p_, so callers first make sure that p_ is inside the text.
  Error bad(const char* context) { return Error("invalid character " + quoteChar(t_[p_]) + " " + context); }
  void blanks() {
    while (p_ < t_.size() && isBlank(t_[p_])) ++p_;
  }

  // The outer loop starts a value, the inner one handles what follows a finished value. In
  // [1,{"a":2}] the comma after 1 leads back out, "{" is pushed and its key read, and after 2 the
  // inner loop pops "}" and "]" and finds the stack empty.
  Error value() {
    std::vector<char> open;  // '{' or '[' for each container we are inside
    for (;;) {
      blanks();
      if (p_ >= t_.size()) return end();
      char c = t_[p_];
      if (c == '{' || c == '[') {
        // Tested before the push, so exactly kMaxDepth open containers are accepted and one more
        // is refused.
        if (open.size() >= static_cast<std::size_t>(kMaxDepth)) return Error("exceeded max depth");
        open.push_back(c);
        ++p_;
        blanks();
        if (p_ >= t_.size()) return end();
        if (c == '{') {
          // An empty container is accepted only here, right after its opening bracket. After a
          // comma a closer is refused, which is what rejects [1,] and {"a":1,}.
          if (t_[p_] == '}') {
            ++p_;
            open.pop_back();
          } else if (Error e = key()) {
            return e;
          } else {
            // Goes on to the member's value; falling through would look for a comma before there
            // is one.
            continue;
          }
        } else if (t_[p_] == ']') {
          ++p_;
          open.pop_back();
        } else {
          continue;
        }
      } else if (Error e = scalar()) {
        return e;
      }
      // After a value: close containers or move on to the next member or element.
      for (;;) {
        if (open.empty()) return Error();
        blanks();
        if (p_ >= t_.size()) return end();
        char closer = open.back() == '{' ? '}' : ']';
        if (t_[p_] == closer) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (t_[p_] != ',')
          return bad(open.back() == '{' ? "after object key:value pair" : "after array element");
        ++p_;
        // An object's next member needs its key read first; an array's next element is simply the
        // next value.
        if (open.back() == '{') {
          blanks();
          if (p_ >= t_.size()) return end();
          if (Error e = key()) return e;
        }
        break;
      }
    }
  }

  Error key() {
    if (t_[p_] != '"') return bad("looking for beginning of object key string");
    if (Error e = string()) return e;
    blanks();
    if (p_ >= t_.size()) return end();
    if (t_[p_] != ':') return bad("after object key");
    ++p_;
    return Error();
  }

  Error scalar() {
    char c = t_[p_];
    if (c == '"') return string();
    if (c == '-' || text::IsDigit(c)) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      // p_ advances with i, so the message names the byte that differs: "nul1" reports '1' where
      // 'l' was expected.
      for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
        if (p_ >= t_.size()) return end();
        if (t_[p_] != word[i]) return bad(("in literal " + std::string(word) + " (expecting '" + word[i] + "')").c_str());
      }
      return Error();
    }
    return bad("looking for beginning of value");
  }

  Error string() {
    ++p_;
    while (p_ < t_.size()) {
      while (p_ < t_.size() && kStringBytes.checked[static_cast<unsigned char>(t_[p_])]) ++p_;
      if (p_ >= t_.size()) break;
      unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return Error();
      }
      if (c < 0x20) return bad("in string literal");
      if (c == '\\') {
        ++p_;
        if (p_ >= t_.size()) return end();
        char e = t_[p_];
        // Only the four digits are checked here. Unpaired surrogates pass and are replaced in
        // appendString.
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            ++p_;
            if (p_ >= t_.size()) return end();
            if (text::HexValue(t_[p_]) < 0) return bad("in \\u hexadecimal character escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return bad("in string escape code");
        }
      }
      // Reached only after an escape, with p_ on its last byte.
      ++p_;
    }
    return end();
  }

  // Checks the form, not the size: "1e999" passes, and its range is left to whoever converts it.
  Error number() {
    if (t_[p_] == '-') {
      ++p_;
      if (p_ >= t_.size()) return end();
      if (!text::IsDigit(t_[p_])) return bad("in numeric literal");
    }
    // A leading zero stands alone. In "01" the number ends after the "0", and the "1" is then
    // refused by the code that expects a comma, a closer or the end.
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < t_.size() && text::IsDigit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (p_ >= t_.size()) return end();
      if (!text::IsDigit(t_[p_])) return bad("after decimal point in numeric literal");
      while (p_ < t_.size() && text::IsDigit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size()) return end();
      if (!text::IsDigit(t_[p_])) return bad("in exponent of numeric literal");
      while (p_ < t_.size() && text::IsDigit(t_[p_])) ++p_;
    }
    return Error();
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

// Besides A to Z, two characters fold to ASCII letters in Unicode: the Kelvin sign to k and the
// long s to s. Others have to match exactly, so "É" and "é" differ.
char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  return c;
}

}  // namespace

Error Validate(std::string_view text) { return Validator(text).Run(); }

void Reader::blanks() {
  while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
}

// Skips blanks but leaves the value unread, so it can be called repeatedly. A value has to come
// next: the byte is read without a bounds check, and what matches no case is taken for a number.
Reader::Kind Reader::Peek() {
  blanks();
  switch (text_[pos_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

const char* Reader::KindName(Kind kind) {
  switch (kind) {
    case Kind::Object: return "object";
    case Kind::Array: return "array";
    case Kind::String: return "string";
    case Kind::Number: return "number";
    case Kind::True:
    case Kind::False: return "bool";
    case Kind::Null: return "null";
  }
  return "value";
}

// Moves past a number, true, false or null without looking at its content. The bounds check
// matters for a top-level value, which may end with the text.
void Reader::Literal() {
  blanks();
  while (pos_ < text_.size() && !isBlank(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']')
    ++pos_;
}

void Reader::SkipValue() {
  // The text is valid: count brackets outside strings.
  int depth = 0;
  blanks();
  do {
    char c = text_[pos_];
    if (c == '"') {
      // The byte after a backslash is skipped too, so an escaped quote does not end the string.
      // Brackets inside strings are passed over here and never reach the depth count.
      for (++pos_; text_[pos_] != '"'; ++pos_)
        if (text_[pos_] == '\\') ++pos_;
      ++pos_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos_;
    } else if (depth > 0) {
      // Inside a container, commas, colons and literals go by one byte at a time; at depth 0 the
      // value is a single literal and ends the loop.
      ++pos_;
    } else {
      Literal();
    }
  } while (depth > 0);
}

std::string Reader::String() {
  std::string out;
  appendString(out);
  return out;
}

// The view returned points into the text or into `scratch`, so it must be used before `scratch`
// changes, for instance in the next call.
std::string_view Reader::Key(std::string& scratch) {
  blanks();
  // A key without escapes or bytes to decode is a piece of the text as it stands.
  std::size_t end = pos_ + 1;
  while (kStringBytes.read[static_cast<unsigned char>(text_[end])]) ++end;
  std::string_view key;
  if (text_[end] == '"') {
    key = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
  } else {
    // pos_ has not moved yet, so the key is read again from its opening quote; appendString adds
    // to what is there, hence the clear.
    scratch.clear();
    appendString(scratch);
    key = scratch;
  }
  blanks();
  ++pos_;  // ':'
  return key;
}

// Copies runs of plain bytes whole and stops at a quote, a backslash or a byte from 0x80 up, which
// are handled one at a time.
void Reader::appendString(std::string& out) {
  blanks();
  ++pos_;  // the opening quote
  for (;;) {
    std::size_t run = pos_;
    while (kStringBytes.read[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    out.append(text_.data() + run, pos_ - run);
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') {
      // Up to the closing quote, the bytes hold no quote: decode them as UTF-8.
      auto [rune, size] = text::DecodeRune(text_.substr(pos_));
      // Each undecodable byte becomes one U+FFFD; the size test lets a longer sequence be copied
      // as it stands.
      if (rune == text::kInvalid && size == 1)
        text::AppendRune(out, 0xFFFD);
      else
        out.append(text_.substr(pos_, size));
      pos_ += size;
      continue;
    }
    char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](std::size_t at) {
          char32_t v = 0;
          for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<char32_t>(text::HexValue(text_[at + static_cast<std::size_t>(i)]));
          return v;
        };
        char32_t rune = hex4(pos_);
        pos_ += 4;
        if (rune >= 0xD800 && rune < 0xDC00) {
          // The second half needs six more bytes, a backslash, "u" and four digits, so the length
          // is tested before they are read.
          bool paired = pos_ + 6 <= text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u';
          char32_t low = paired ? hex4(pos_ + 2) : 0;
          if (paired && low >= 0xDC00 && low < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          } else {
            rune = 0xFFFD;
          }
        } else if (rune >= 0xDC00 && rune < 0xE000) {
          rune = 0xFFFD;
        }
        text::AppendRune(out, rune);
        break;
      }
      default: out.push_back(e);  // " \ /
    }
  }
}

// For an empty container both brackets are consumed and the result is false, so More must not be
// called for it.
bool Reader::open(char close) {
  blanks();
  ++pos_;
  blanks();
  if (text_[pos_] == close) {
    ++pos_;
    return false;
  }
  return true;
}

bool Reader::BeginObject() { return open('}'); }

// Consumes the comma or the closing bracket; after false the position is already behind the
// container.
bool Reader::More() {
  blanks();
  char c = text_[pos_++];
  return c == ',';
}

bool Reader::BeginArray() { return open(']'); }

// Compares character by character with separate positions, since equal characters may differ in
// length: the Kelvin sign takes three bytes, "k" one. Comparing byte lengths up front would
// wrongly reject such keys.
bool Reader::KeyMatches(std::string_view key, std::string_view fieldKey) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < fieldKey.size()) {
    auto [a, sizeA] = text::DecodeRune(key.substr(i));
    auto [b, sizeB] = text::DecodeRune(fieldKey.substr(j));
    if (fold(a) != fold(b)) return false;
    i += sizeA;
    j += sizeB;
  }
  // Both must be used up, or "id" would match "ids".
  return i == key.size() && j == fieldKey.size();
}

}  // namespace platform::json
