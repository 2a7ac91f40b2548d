#pragma once
// Inside the main folder: what the server's portable files need from the system, implemented once
// in windows/ and once in posix/.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace corvane {

// Selects the TLS layer's provider for the process, before anything else uses OpenSSL.
void init_tls_library();

// A readable socket whose peer has shut down its side, or reset the connection.
bool peer_hung_up(boost::asio::ip::tcp::socket& socket);

// Lets a listener bind its port again at once after a restart where that is safe; sets `ec` when the
// option cannot be set and leaves it as it is when `ec` already holds an error.
void allow_address_reuse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace corvane
