// For the server's own tests and fuzzing: serves the requests of one accepted connection, as
// ListenAndServe does for each, until the connection closes. Never throws.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/http/server.h"

namespace platform::http {

Task<void> ServeConnection(boost::asio::ip::tcp::socket socket, FrontHandler front);

}  // namespace platform::http
