#include "platform/json/encode.h"

#include <array>
#include <charconv>

#include "platform/text/utf8.h"

namespace platform::json {

void Writer::Number(double v) {
  if (std::isinf(v) || std::isnan(v)) {
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, v).ptr;
    Fail("json: unsupported value: " + std::string(text, end));
    return;
  }
  // Shortest text that reads back the same; exponent form only for very large or small values.
  char text[64];
  double magnitude = std::fabs(v);
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto end = std::to_chars(text, text + sizeof text, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed)
                 .ptr;
  std::string_view number(text, static_cast<std::size_t>(end - text));
  std::size_t e = number.find('e');
  if (e != std::string_view::npos && number.size() >= e + 4 && number[e + 2] == '0') {
    out_.append(number.substr(0, e + 2)).append(number.substr(e + 3));  // e-07 -> e-7
  } else {
    out_.append(number);
  }
}

namespace {

// The bytes that leave the plain copy: those that need an escape, and every byte of a multi-byte
// sequence, which is checked for valid UTF-8 and for U+2028 and U+2029.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 256; ++c)
    special[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return special;
}();

}  // namespace

void Writer::String(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out_.append(s.substr(start, i - start));
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          out_.append("\\u00");
          out_.push_back(hex[c >> 4]);
          out_.push_back(hex[c & 15]);
      }
      start = ++i;
      continue;
    }
    auto [rune, size] = text::DecodeRune(s.substr(i));
    if ((rune == text::kInvalid && size == 1) || rune == 0x2028 || rune == 0x2029) {
      out_.append(s.substr(start, i - start));
      out_.append(size == 1 ? "\\ufffd" : rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + size;
    }
    i += size;
  }
  out_.append(s.substr(start));
  out_.push_back('"');
}

}  // namespace platform::json
