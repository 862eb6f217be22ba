#include "core/request/request.h"

#include "platform/task/task.h"

namespace request {

void SetRequest(Request* r) {
  if (auto* context = platform::task::CurrentSlot()) context->request = r;
}

std::string_view Method() {
  auto* context = platform::task::CurrentSlot();
  if (context == nullptr || context->request == nullptr) return {};
  return context->request->Method();
}

}  // namespace request
