#include "platform/http/headers.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace platform::http {

std::string CanonicalKey(std::string_view name) {
  std::string key(name);
  for (unsigned char c : key)
    if (!text::IsTokenChar(c)) return key;
  bool start = true;
  for (char& c : key) {
    c = start ? text::UpperChar(c) : text::LowerChar(c);
    start = c == '-';
  }
  return key;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return text::LowerChar(x) == text::LowerChar(y); });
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
  Del(name);
  makeRoom();
  lines_.emplace_back(CanonicalKey(name), std::string(value));
}

void Headers::Add(std::string name, std::string value) {
  makeRoom();
  lines_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const Line& l) { return EqualFold(l.first, name); });
}

}  // namespace platform::http
