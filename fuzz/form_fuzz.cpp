// libFuzzer: the query and media-type parsers over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [form, err] = platform::http::http_internal::parseQuery(std::string(text));
  std::optional<std::string> firstKey;
  form.ForEach([&](std::string_view key, std::string_view) {
    if (!firstKey) firstKey = key;
  });
  if (firstKey && !form.Get(*firstKey)) __builtin_trap();  // every key a walk gives can be looked up
  (void)platform::http::ParseMediaType(text);
  return 0;
}
