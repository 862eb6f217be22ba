// A service whose route table holds a pattern that does not compile: start-up stops before the
// port opens. outside_test adds it to a copy of examples/hello.
#include "core/app/app.h"

namespace {

platform::Task<void> Never(app::ResponseWriter&, app::Request&, app::Vars) { co_return; }

constexpr app::Route rows[] = {
    {"GET", "/hello", Never},
    {"GET", "/hello/(?P<name>[a-z]+", Never},
};

}  // namespace

int main() { app::Run(rows); }
