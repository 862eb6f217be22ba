// The application's route table: constant data, fixed when the program is built.
#pragma once

#include "core/router/router.h"

namespace routes {

extern const router::Routes Routes;

}  // namespace routes
