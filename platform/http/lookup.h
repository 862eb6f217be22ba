// Host name lookups for outbound calls.
//
// getaddrinfo blocks, and Asio runs every lookup of a loop on one private thread, one after
// another: a slow or silent name server would hold up every call behind the one it is stuck on,
// and a stuck lookup could not be given up. Here each lookup runs on a thread of a pool that grows
// when none is free (up to 64 threads; idle ones end, but for the first, started at start-up), so a
// stuck lookup holds up only its own call, and the caller waits only until its deadline; a lookup
// still running then finishes unobserved. When no further thread can be made, a lookup waits for
// one that runs: it never fails for that, nor ends the process.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/task/task.h"

namespace platform::http {

// Starts the thread that stays, or fails naming why; start-up calls it.
Error StartLookups();

// The addresses `host` has for `port`; fails with "i/o timeout" when the deadline passes first, or
// with the resolver's words.
Task<Result<std::vector<boost::asio::ip::tcp::endpoint>>> Lookup(std::string host, std::string port,
                                                                std::chrono::steady_clock::time_point deadline);

}  // namespace platform::http
