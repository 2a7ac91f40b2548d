#include <winsock2.h>

#include <openssl/ssl.h>

#include "main/platform.hpp"

namespace corvane {

void init_tls_library() {
  // No OpenSSL configuration file on Windows: the folder the library would read it from is not one
  // that only administrators can write to on every machine, and the agent needs no setting from it.
  // The first initialisation decides, so this comes before anything else uses OpenSSL (libcurl's
  // included).
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

bool peer_hung_up(boost::asio::ip::tcp::socket& socket) {
  char byte = 0;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK);
  return n == 0 || n < 0;
}

// On Windows SO_REUSEADDR would let a second copy bind the same port: never set.
void allow_address_reuse(boost::asio::ip::tcp::acceptor&, boost::system::error_code&) {}

}  // namespace corvane
