// JSON decoder into records with a field list (fields.h).
//
//   Result<UserData> user = json::Decode<UserData>(body);   // or the first syntax or type failure
//   if (!user.Ok()) log(user.Failure().Text());
//
// The whole text is validated first: exactly one JSON value with only blanks, tabs, CR and LF
// around it, nested at most kMaxDepth deep; anything else fails before any field is set. Then:
// null sets nothing; an object sets fields member by member in text order, its key matched to a
// field's key exactly, else without regard to case (A-Z as a-z, U+212A KELVIN SIGN as k, U+017F
// LONG S as s); unknown members are skipped whatever they hold; a repeated key is applied again.
// Text fields take strings (escapes decoded; invalid UTF-8 and unpaired surrogate escapes become
// U+FFFD) or null (no change). List fields take arrays (a null element gives an empty entry) or
// null (no entries). Every other kind is a type failure. Costs one pass to validate and one to set.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/json/fields.h"

namespace platform::json {

inline constexpr int kMaxDepth = 10000;

// Checks that `text` is exactly one JSON value; the failure describes the first fault.
Error Validate(std::string_view text);

// Reads validated text. Not for direct use: see Decode.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  enum class Kind { Object, Array, String, Number, True, False, Null };
  Kind Peek();
  void SkipValue();
  std::string String();  // at a string: its decoded text
  void Literal();        // at null, true, false or a number: steps over it

  bool BeginObject();    // at "{"; false when the object is empty
  // The next member's key, then steps over ":": a piece of the text, or of `scratch` when it had
  // to be decoded.
  std::string_view Key(std::string& scratch);
  bool More();           // after a member or element: true and steps over "," when another follows
  bool BeginArray();     // at "["; false when the array is empty

  static bool KeyMatches(std::string_view key, std::string_view fieldKey);  // case-folded
  static const char* KindName(Kind kind);

 private:
  void blanks();
  bool open(char close);
  void appendString(std::string& out);  // at a string: appends its decoded text  // steps into a container; false when it is empty
  std::string_view text_;
  std::size_t pos_ = 0;
};

namespace json_internal {

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

template <class T>
Error read(Reader& r, T& out, std::string_view where);

template <class T>
Error typeFailure(Reader::Kind kind, std::string_view where) {
  const char* want = std::is_same_v<T, std::string> ? "string" : IsList<T>::value ? "array" : "object";
  return Error(std::string("json: cannot unmarshal ") + Reader::KindName(kind) + " into field " + std::string(where) +
               " of type " + want);
}

template <class T>
Error readRecord(Reader& r, T& out) {
  Error failure;
  if (!r.BeginObject()) return failure;
  std::string scratch;
  do {
    std::string_view key = r.Key(scratch);
    bool found = false;
    // An exact match first, then one without regard to case.
    auto tryFields = [&](bool exact) {
      std::apply(
          [&](const auto&... field) {
            ((!found && (exact ? key == field.key : Reader::KeyMatches(key, field.key))
                  ? (found = true, failure = read(r, out.*(field.member), field.key), 0)
                  : 0),
             ...);
          },
          T::jsonFields);
    };
    tryFields(true);
    if (!found) tryFields(false);
    if (!found) r.SkipValue();
    if (failure) return failure;
  } while (r.More());
  return failure;
}

template <class T>
Error read(Reader& r, T& out, std::string_view where) {
  Reader::Kind kind = r.Peek();
  if (kind == Reader::Kind::Null) {  // changes nothing
    r.Literal();
    return Error();
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (kind != Reader::Kind::String) return typeFailure<T>(kind, where);
    out = r.String();
  } else if constexpr (IsList<T>::value) {
    if (kind != Reader::Kind::Array) return typeFailure<T>(kind, where);
    out.clear();
    if (!r.BeginArray()) return Error();
    do {
      out.emplace_back();
      if (Error failure = read(r, out.back(), where)) return failure;
    } while (r.More());
  } else {
    static_assert(Record<T>, "decodes into texts, lists and records");
    if (kind != Reader::Kind::Object) return typeFailure<T>(kind, where);
    return readRecord(r, out);
  }
  return Error();
}

}  // namespace json_internal

// The record `text` holds, each field left as T's default where the text gives none.
template <Record T>
Result<T> Decode(std::string_view text) {
  if (Error err = Validate(text)) return err;
  Reader r(text);
  T out{};
  Reader::Kind kind = r.Peek();
  if (kind == Reader::Kind::Null) return out;
  if (kind != Reader::Kind::Object) return json_internal::typeFailure<T>(kind, "(the document)");
  if (Error failure = json_internal::readRecord(r, out)) return failure;
  return out;
}

}  // namespace platform::json
