// libFuzzer: the query and media-type parsers over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> values;
  (void)platform::http::ParseQuery(text, values);
  (void)platform::http::ParseMediaType(text);
  return 0;
}
