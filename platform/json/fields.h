// Field lists: how a record tells the JSON encoder and decoder its members, in order.
//
//   struct apiError {
//     std::string ErrorType;
//     std::string Message;
//     static constexpr auto jsonFields =
//         std::tuple{json::Field{"type", &apiError::ErrorType}, json::Field{"message", &apiError::Message}};
//   };
//
// The encoder writes the members in this order under these keys; the decoder picks members by key.
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

namespace platform::json {

namespace json_internal {

// A byte the encoder copies as it is: printable ASCII but for `"`, `\` and the three it keeps out
// of HTML.
constexpr bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

constexpr bool PlainText(std::string_view s) {
  for (char c : s)
    if (!PlainByte(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace json_internal

template <class Record, class Member>
struct Field {
  constexpr Field(std::string_view k, Member Record::*m) : key(k), member(m), plainKey(json_internal::PlainText(k)) {}
  std::string_view key;
  Member Record::*member;
  bool plainKey;  // the key needs no escape: known when the field list is made, not at each encoding
};

template <class T>
concept Record = requires {
  T::jsonFields;
};

}  // namespace platform::json
