#include "routes/routes.h"

namespace routes {

constinit const router::Routes Routes{};

}  // namespace routes
