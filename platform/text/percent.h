// Percent-encoding (RFC 3986): letters, digits and the bytes of `kept` go as they are, a blank as
// "+" under Plus::Blank (HTML form encoding), every other byte as "%XY" in upper-case hex.
// EscapedByte reads one escape back.
#pragma once

#include <string>
#include <string_view>

#include "platform/text/ascii.h"

namespace platform::text {

// What "+" stands for, in both directions: itself (paths), or a blank (query strings and form
// bodies, where a blank is written "+" and "+" read as a blank).
enum class Plus { Kept, Blank };

inline void PercentEncode(std::string& out, std::string_view text, std::string_view kept, Plus plus = Plus::Kept) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus == Plus::Blank) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// The byte the escape at `s[i]` stands for: a "%" and two hexadecimal digits. -1 when there is
// none there, or it is cut short.
inline int EscapedByte(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size() || s[i] != '%') return -1;
  int high = HexValue(s[i + 1]), low = HexValue(s[i + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace platform::text
