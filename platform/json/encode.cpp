#include "platform/json/encode.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  auto end =
      std::to_chars(text, text + sizeof text, v, exponent ? std::chars_format::scientific : std::chars_format::fixed)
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
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = !json_internal::PlainByte(static_cast<unsigned char>(c));
  return table;
}();

#if defined(__SSE2__)
// A bit for each of the sixteen bytes at `at` that is special. A signed compare puts the bytes from
// 0x80 up below 0x20 with the control bytes.
unsigned specialMask(const char* at) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  auto is = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  __m128i marks = _mm_or_si128(
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_or_si128(_mm_or_si128(is('<'), is('>')), is('&'))));
  return static_cast<unsigned>(_mm_movemask_epi8(marks));
}
#endif

// How many bytes from the start of `s` need no escape. Texts are mostly plain, so this is where an
// encoding spends its time: where the processor has them, sixteen bytes are looked at at once.
std::size_t plainRun(std::string_view s) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    if (unsigned mask = specialMask(s.data() + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void Writer::PlainKey(std::string_view key) {
  out_.reserve(out_.size() + key.size() + 3);
  out_.push_back('"');
  out_.append(key);
  out_.append("\":");
}

void Writer::String(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  for (std::size_t i = plainRun(s); i < s.size(); i += plainRun(s.substr(i))) {
    unsigned char c = static_cast<unsigned char>(s[i]);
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
