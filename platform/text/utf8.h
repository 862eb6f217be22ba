// UTF-8 decoding with the rule the whole system shares: a byte that does not begin a valid
// sequence (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF) is one
// character on its own, reported as kInvalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace platform::text {

inline constexpr char32_t kInvalid = 0xFFFD;

// The first character of `s` (which must not be empty) and its length in bytes. An invalid byte
// gives {kInvalid, 1}; a real U+FFFD gives {0xFFFD, 3}.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

bool ValidUtf8(std::string_view s);

void AppendRune(std::string& out, char32_t rune);

}  // namespace platform::text
