// The example's route table: the first row whose pattern and method take a request runs it.
#include "examples/orders/orders.h"

namespace orders {
namespace {

constexpr app::Route rows[] = {
    {"GET", "/orders", List},
    {"POST", "/orders", Create},
    {"GET", R"(/orders/(?P<id>\d+))", Show},
    {"DELETE", R"(/orders/(?P<id>\d+))", Delete},
    {"GET", "/me/orders", Mine},
    {"GET", "/healthz", Health},
};

}  // namespace

constinit const std::span<const app::Route> Routes{rows};

}  // namespace orders
