// Lingering close: ends a connection whose peer may still be sending without losing what was
// written to it.
//
//   co_await LingeringClose(socket);  // on the socket's own loop; the socket is closed after
//
// A TCP socket closed while input is unread, or while input still arrives, answers with a reset,
// and a reset destroys whatever of the replies is still queued for the peer. So the sending side
// is shut first (the peer reads everything written, then the end of the stream), and input is
// read and dropped until the peer ends its side too, or 2 s have passed; then the socket closes.
// A peer that has closed already, or a failed socket, ends it at once, without a timer.
//
// No byte count bounds it: dropping input costs no memory (one scratch buffer per thread), the
// time bound caps the work a peer can ask for, and a client still sending the rest of a long
// pipeline would otherwise lose the very replies the linger is there to keep. The wait holds no
// thread; reads are taken in turns of bounded size, so a fast sender never starves the loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/task/task.h"

namespace platform::http {

Task<void> LingeringClose(boost::asio::ip::tcp::socket& socket);

}  // namespace platform::http
