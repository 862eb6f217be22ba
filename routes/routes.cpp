#include "routes/routes.h"

#include "src/controller/test/inicial.h"

namespace routes {
namespace {

constexpr router::Route rows[] = {
    {R"(\/(.*))", test::Inicial},
};

}  // namespace

constinit const router::Routes Routes{rows};

}  // namespace routes
