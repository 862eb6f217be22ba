// JSON encoder: compact text, with the escapes that keep the text safe inside HTML.
//
//   Result<std::string> text = json::Encode(list);  // fails for a value with no JSON form,
//                                                   // such as an infinity or NaN
//
// Encodes: records with a field list (fields.h) as objects in field order; std::vector as an
// array; std::optional as null when empty (an absent list is null, an empty one []); std::variant
// as the value it holds; std::map<std::string, T> as an object in key order; texts, booleans,
// integers, floating-point numbers and nullptr. Strings: `"` and `\` behind a backslash, \n \r \t,
// other bytes below 0x20 as \u00XX, < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and
// every byte that is not part of valid UTF-8 as \ufffd; all else as its UTF-8 bytes.
//
//   static const auto* once = new json::Encoded(list);  // a value that never changes, encoded once
//   Result<std::string> copied = json::Encode(*once);   // its text copied: no encoding again
//
// An Encoded stands, wherever it is written, for the encoding of the value it was made from: the
// same text, or the same failure.
#pragma once

#include <cmath>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json/fields.h"
#include "platform/text/spare.h"

namespace platform::json {

class Writer {
 public:
  // Room for a typical reply document at once, rather than growing to it step by step; a buffer the
  // thread has kept (text/spare.h: a reply's body, given back once sent) serves when there is one.
  Writer() : out_(text::TakeSpare(256)) {}

  void Null() { out_.append("null"); }
  void Bool(bool v) { out_.append(v ? "true" : "false"); }
  void Integer(long long v) { out_.append(std::to_string(v)); }
  void Unsigned(unsigned long long v) { out_.append(std::to_string(v)); }
  void Number(double v);
  void String(std::string_view s);
  // `"key":` for a key known to need no escape.
  void PlainKey(std::string_view key);
  void Raw(char c) { out_.push_back(c); }
  // Text already in JSON form.
  void Raw(std::string_view text) { out_.append(text); }

  void Fail(std::string text) {
    if (!error_) error_ = Error(std::move(text));
  }
  bool Failed() const { return static_cast<bool>(error_); }
  Result<std::string> Finish() {
    if (error_) return error_;
    return std::move(out_);
  }

 private:
  std::string out_;
  Error error_;
};

template <class T>
void Write(Writer& w, const T& value);

template <class T>
Result<std::string> Encode(const T& value);

// A value's encoding, made once.
class Encoded {
 public:
  template <class T>
    requires(!std::is_same_v<T, Encoded>)
  explicit Encoded(const T& value) : text_(Encode(value)) {}

  void WriteTo(Writer& w) const {
    if (text_.Ok())
      w.Raw(*text_);
    else
      w.Fail(text_.Failure().Text());
  }

 private:
  Result<std::string> text_;
};

namespace json_internal {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace json_internal

template <class T>
void Write(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (std::is_same_v<T, Encoded>) {
    value.WriteTo(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Number(static_cast<double>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.Unsigned(value);
  } else if constexpr (json_internal::IsOptional<T>::value) {
    if (value)
      Write(w, *value);
    else
      w.Null();
  } else if constexpr (json_internal::IsVariant<T>::value) {
    std::visit([&](const auto& held) { Write(w, held); }, value);
  } else if constexpr (json_internal::IsVector<T>::value) {
    w.Raw('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) w.Raw(',');
      first = false;
      Write(w, element);
    }
    w.Raw(']');
  } else if constexpr (json_internal::IsMap<T>::value) {
    w.Raw('{');
    bool first = true;
    for (const auto& [key, element] : value) {
      if (!first) w.Raw(',');
      first = false;
      w.String(key);
      w.Raw(':');
      Write(w, element);
    }
    w.Raw('}');
  } else if constexpr (Record<T>) {
    w.Raw('{');
    bool first = true;
    auto member = [&](const auto& field) {
      if (!first) w.Raw(',');
      first = false;
      if (field.plainKey) {
        w.PlainKey(field.key);
      } else {
        w.String(field.key);
        w.Raw(':');
      }
      Write(w, value.*(field.member));
    };
    std::apply([&](const auto&... field) { (member(field), ...); }, T::jsonFields);
    w.Raw('}');
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON form");
  }
}

template <class T>
Result<std::string> Encode(const T& value) {
  Writer w;
  Write(w, value);
  return w.Finish();
}

}  // namespace platform::json
