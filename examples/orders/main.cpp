// The orders example's entry point: its route table, over a database and the identity lookup.
#include "core/app/app.h"
#include "examples/orders/orders.h"

int main() { app::Run(orders::Routes, {.database = app::Use::Yes, .identity = app::Use::Yes}); }
