#pragma once
// The link to the hosted service: pairing, heartbeat and remote commands.
#include <boost/asio/awaitable.hpp>

namespace corvane {

// Run for the life of the server side. They do nothing until the workstation can be paired.
boost::asio::awaitable<void> heartbeat_loop();
boost::asio::awaitable<void> command_loop();

}  // namespace corvane
