// The HTTPS listener: TLS with the reloadable loopback certificate, then HTTP/1.1 or HTTP/2 by ALPN.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstring>

#include "main/http2.hpp"
#include "main/transport.hpp"

namespace corvane {

namespace {

constexpr std::chrono::seconds HANDSHAKE_LIMIT{10};
// How long a closing connection waits for the client's close_notify, dropping what else it sends.
constexpr std::chrono::seconds SHUTDOWN_LIMIT{2};

asio::awaitable<void> serve_tls_connection(tcp::socket socket, RouterPtr router, ReloadableTlsConfig::Context config) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The stream's SSL keeps its own reference to the configuration; the wrapper only lends it.
  SSL_CTX_up_ref(config.get());
  asio::ssl::context context(config.get());
  TlsStream stream(beast::tcp_stream(std::move(socket)), context);

  beast::get_lowest_layer(stream).expires_after(HANDSHAKE_LIMIT);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();

  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  beast::flat_buffer buffer;
  if (length == 2 && std::memcmp(protocol, "h2", 2) == 0)
    co_await serve_http2(stream, buffer, std::move(router), true);
  else
    co_await serve_http1(stream, buffer, std::move(router), true);
}

}  // namespace

asio::awaitable<void> finish_stream(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(SHUTDOWN_LIMIT);
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<std::string> serve_https(tcp::endpoint address, RouterPtr router, ReloadableTlsConfig config) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  if (auto ec = open_acceptor(acceptor, address)) co_return ec.message();
  std::function<void(tcp::socket)> serve = [&](tcp::socket socket) {
    auto on = socket.get_executor();
    asio::co_spawn(on, serve_tls_connection(std::move(socket), router, config.current()), rethrow_fault);
  };
  co_return co_await accept_connections(acceptor, std::move(serve));
}

}  // namespace corvane
