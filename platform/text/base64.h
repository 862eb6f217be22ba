// Base64 (RFC 4648, with padding, no line breaks): how Basic credentials go into a header. OpenSSL
// does the encoding.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

std::string Base64(std::string_view in);

}  // namespace platform::text
