// Small byte classes and ASCII-only case and blank handling the HTTP and JSON code share. None of
// it looks at the locale: bytes above 0x7f are left as they are.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform::text {

// The value of a hexadecimal digit, or -1.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte of an HTTP token (RFC 9110 tchar): header names and methods.
inline bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A C0 control byte or DEL.
inline bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
inline bool IsAlpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

inline char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline void ToLower(std::string& s) {
  for (char& c : s) c = LowerChar(c);
}
inline std::string Lower(std::string_view s) {
  std::string out(s);
  ToLower(out);
  return out;
}

// The blanks of an HTTP field value (RFC 9110 OWS).
inline constexpr std::string_view kBlanks = " \t";

// `s` without leading and trailing bytes from `blanks`.
inline std::string_view Trim(std::string_view s, std::string_view blanks = kBlanks) {
  std::size_t begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

inline bool IsToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

}  // namespace platform::text
