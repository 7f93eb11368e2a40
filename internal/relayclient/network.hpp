#pragma once

#include <boost/asio/io_context.hpp>

namespace relayclient {

// The one io_context that every relay and pairing connection of the process
// runs on: dials, reads, writes, keep-alive timers and the receiver's
// reconnect delays. One thread of its own runs it from the first use until
// the process ends. Handlers on it never wait for anything: work that may
// block (files, the user, another connection) is handed to the owner's
// executors, and blocking calls such as Conn::Send must not be made from it.
boost::asio::io_context& network();

// True on the thread that runs network().
bool onNetworkThread();

}  // namespace relayclient
