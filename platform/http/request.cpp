#include "platform/http/request.h"

namespace platform::http {

Task<BodyRead> Request::ReadBody(std::uint64_t limit) {
  BodyRead read;
  if (body_ != nullptr) read.error = co_await body_->ReadBody(read.bytes, limit);
  co_return read;
}

}  // namespace platform::http
