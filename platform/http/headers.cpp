#include "platform/http/headers.h"

#include <algorithm>
#include <array>

#include "platform/text/ascii.h"

namespace platform::http {

namespace {

// What CanonicalKey makes of each byte, looked up once per byte rather than tested range by range.
enum class NameByte : unsigned char { Foreign, Letter, Other };  // Foreign: not allowed in a name

const std::array<NameByte, 256> kNameBytes = [] {
  std::array<NameByte, 256> bytes{};
  for (int c = 0; c < 256; ++c)
    bytes[c] = !text::IsTokenChar(static_cast<unsigned char>(c)) ? NameByte::Foreign
               : text::IsAlpha(static_cast<char>(c))            ? NameByte::Letter
                                                                 : NameByte::Other;
  return bytes;
}();

}  // namespace

std::string CanonicalKey(std::string_view name) {
  // One pass: copy and change case as it goes; a byte that may not stand in a name gives the name
  // back unchanged. One object is returned on every path, so it is made in the caller's place.
  std::string key(name);
  bool start = true;
  for (char& c : key) {
    NameByte kind = kNameBytes[static_cast<unsigned char>(c)];
    if (kind == NameByte::Foreign) {
      key.assign(name);
      return key;
    }
    if (kind == NameByte::Letter) c = static_cast<char>(start ? c & ~0x20 : c | 0x20);  // ASCII case bit
    start = c == '-';
  }
  return key;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Bytes that differ match only as the two cases of one letter, which differ in the case bit alone.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return x == y || ((x | 0x20) == (y | 0x20) && text::IsAlpha(x));
         });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : lines_)
    if (EqualFold(key, name)) return value;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return EqualFold(l.first, name); });
}

std::size_t Headers::Count(std::string_view name) const {
  return std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return EqualFold(l.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  if (!lines_.empty()) Del(name);
  makeRoom();
  lines_.emplace_back(CanonicalKey(name), value);  // the value straight into its line
}

void Headers::Add(std::string name, std::string value) {
  makeRoom();
  lines_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const Line& l) { return EqualFold(l.first, name); });
}

}  // namespace platform::http
