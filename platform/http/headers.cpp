#include "platform/http/headers.h"

#include <algorithm>
#include <array>

#include "platform/text/ascii.h"

namespace platform::http {

namespace {

// What CanonicalKey makes of each byte at the start of a word of the name and inside one: the same
// byte, its letter's other case, or 0 for a byte not allowed in a name. Looked up once per byte
// rather than tested range by range.
struct NameBytes {
  std::array<char, 256> atStart{};
  std::array<char, 256> inside{};
};

const NameBytes kNameBytes = [] {
  NameBytes bytes;
  for (int c = 0; c < 256; ++c) {
    if (!text::IsTokenChar(static_cast<unsigned char>(c))) continue;
    bool letter = text::IsAlpha(static_cast<char>(c));
    bytes.atStart[c] = static_cast<char>(letter ? c & ~0x20 : c);  // ASCII case bit
    bytes.inside[c] = static_cast<char>(letter ? c | 0x20 : c);
  }
  return bytes;
}();

constexpr std::size_t kBlockLines = 8;
constexpr std::size_t kSpareBlocks = 4;

// Set once the thread's spare blocks are destroyed, at its exit: plain data, so readable after that.
thread_local bool blocksGone = false;

struct SpareBlocks {
  std::array<Headers::List, kSpareBlocks> kept;
  std::size_t count = 0;
  ~SpareBlocks() { blocksGone = true; }
};

SpareBlocks* spareBlocks() {
  if (blocksGone) return nullptr;
  static thread_local SpareBlocks own;
  return &own;
}

}  // namespace

Headers::~Headers() {
  // Only a block of the usual size is kept: one a long list grew stays with its owner.
  if (lines_.capacity() != kBlockLines) return;
  SpareBlocks* spares = spareBlocks();
  if (spares == nullptr || spares->count == kSpareBlocks) return;
  lines_.clear();
  spares->kept[spares->count++] = std::move(lines_);
}

void Headers::takeBlock() {
  if (SpareBlocks* spares = spareBlocks(); spares != nullptr && spares->count > 0) {
    lines_ = std::move(spares->kept[--spares->count]);
    return;
  }
  lines_.reserve(kBlockLines);
}

std::string CanonicalKey(std::string_view name) {
  // One pass: copy, then change case in place; a byte that may not stand in a name gives the name
  // back unchanged. One object is returned on every path, so it is made in the caller's place.
  std::string key(name);
  char* out = key.data();
  bool start = true;
  for (std::size_t i = 0, n = name.size(); i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    char made = start ? kNameBytes.atStart[c] : kNameBytes.inside[c];
    if (made == 0) {
      key.assign(name);
      return key;
    }
    out[i] = made;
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
