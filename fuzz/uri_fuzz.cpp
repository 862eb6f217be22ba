// libFuzzer: the address parser and reference resolution over arbitrary bytes. An address that
// parses writes out as the text it came from, and a resolved one parses again to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/uri.h"

namespace {

using platform::http::Uri;

void mustReparse(const Uri& a) {
  if (!a.host) return;  // a path without an authority may begin with "//"; our callers need a host
  platform::Result<Uri> again = platform::http::ParseUri(a.Text());
  if (!again.Ok() || again->Text() != a.Text()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::http::Redacted(text);
  platform::Result<Uri> base = platform::http::ParseUri("http://u:p@a/b/c/d;p?q");
  platform::Result<Uri> parsed = platform::http::ParseUri(text);
  if (parsed.Ok()) {
    if (parsed->Text() != text) __builtin_trap();
    (void)parsed->HostName();
    (void)parsed->User();
    (void)parsed->Password();
    if (!parsed->scheme.empty())
      if (auto resolved = platform::http::ResolveUri(*parsed, "../g/./h/..?y#s"); resolved.Ok()) mustReparse(*resolved);
  }
  if (auto resolved = platform::http::ResolveUri(*base, text); resolved.Ok()) mustReparse(*resolved);
  return 0;
}
