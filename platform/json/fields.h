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

template <class Record, class Member>
struct Field {
  constexpr Field(std::string_view k, Member Record::*m) : key(k), member(m) {}
  std::string_view key;
  Member Record::*member;
};

template <class T>
concept Record = requires { T::jsonFields; };

}  // namespace platform::json
