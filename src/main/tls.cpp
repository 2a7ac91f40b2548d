// The HTTPS listener: TLS with the reloadable loopback certificate, then HTTP/1.1 or HTTP/2 by ALPN.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>

#include <chrono>
#include <cstring>

#include "main/http2.hpp"
#include "main/transport.hpp"

namespace corvane {

namespace {

// How long a closing connection waits for the client's close_notify, dropping what else it sends.
constexpr std::chrono::seconds SHUTDOWN_LIMIT{2};

}  // namespace

asio::awaitable<void> finish_stream(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(SHUTDOWN_LIMIT);
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_tls_connection(tcp::socket socket, RouterPtr router, ReloadableTlsConfig::Context config,
                                           std::shared_ptr<asio::cancellation_signal> gone) {
  // As on the plain listener: cancellation only drops read-only work of a client that left.
  co_await asio::this_coro::throw_if_cancelled(false);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The stream's SSL keeps its own reference to the configuration; the wrapper only lends it.
  SSL_CTX_up_ref(config.get());
  asio::ssl::context context(config.get());
  TlsStream stream(beast::tcp_stream(std::move(socket)), context);
  ClientWatch watch(stream.get_executor(), [&stream] {
    boost::system::error_code ignored_too;
    beast::get_lowest_layer(stream).socket().close(ignored_too);
  });
  if (!watch.admitted()) co_return;
  router = router_for_client(beast::get_lowest_layer(stream).socket(), std::move(router));

  watch.waiting_for_client(client_limits().tls_handshake, true);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;

  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  beast::flat_buffer buffer;
  if (length == 2 && std::memcmp(protocol, "h2", 2) == 0)
    co_await serve_http2(stream, buffer, std::move(router), true, watch);
  else
    co_await serve_http1(stream, buffer, std::move(router), true, watch, std::move(gone));
}

}  // namespace corvane
