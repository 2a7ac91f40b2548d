#pragma once
// Internal to the agent core: the listeners and the HTTP/1.1 session. Included only by the core's
// own translation units (it pulls in Asio and Beast).
#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fatal.hpp"
#include "loopback_cert/loopback_cert.hpp"
#include "main/client_bounds.hpp"
#include "main/request.hpp"
#include "main/router.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;  // beast::http in full: corvane::http is the hosted-service client
using tcp = asio::ip::tcp;

using RouterPtr = std::shared_ptr<const Router>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A listener runs until an error ends it; its result is that error's text.
asio::awaitable<std::string> serve_http(tcp::endpoint address, RouterPtr router);
// Each connection takes the configuration `config` holds when it is accepted.
asio::awaitable<std::string> serve_https(tcp::endpoint address, RouterPtr router, ReloadableTlsConfig config);
// The one listener body: plain connections without `tls`, TLS connections with it.
asio::awaitable<std::string> serve_listener(tcp::endpoint address, RouterPtr router,
                                            std::optional<ReloadableTlsConfig> tls);
// One accepted TLS connection; `gone` is the signal bound to its task (see serve_http1).
asio::awaitable<void> serve_tls_connection(tcp::socket socket, RouterPtr router, ReloadableTlsConfig::Context config,
                                           std::shared_ptr<asio::cancellation_signal> gone);

// The route table a new connection is served with: `own`, or for a client of another local user the
// one that refuses it (Router::for_other_user). Asks the platform who holds the client's end; called
// once per connection, on the connection's loop, right after it is admitted.
RouterPtr router_for_client(const tcp::socket& socket, RouterPtr own);

// Binds and listens on `address`.
boost::system::error_code open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& address);
// Accepts connections until an error that concerns the listener, whose text it gives; each new
// connection goes to `serve`, which must not block.
// The runtime is one event loop per worker thread; each connection is given to one of them for its whole
// life, so its work stays on one thread without locks. Outside the agent's runtime (tests), every
// connection stays on the accepting loop.
void set_connection_executors(std::vector<asio::any_io_executor> executors);
// A connection's place on a loop: chosen before accept (the socket is made for its loop), counted as
// the loop's load from `occupy` (once accepted) until the place is dropped. Move-only.
class LoopPlace {
 public:
  LoopPlace(asio::any_io_executor executor, std::shared_ptr<std::atomic<std::size_t>> load);
  LoopPlace(LoopPlace&& other) noexcept;
  LoopPlace& operator=(LoopPlace&&) = delete;
  ~LoopPlace();
  const asio::any_io_executor& executor() const { return executor_; }
  void occupy();

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<std::atomic<std::size_t>> load_;
  bool counted_ = false;
};
// The loop with the fewest open connections, the accepting one on a tie: a lone client is served where
// it was accepted, without waking another thread for each connection, and many spread evenly.
LoopPlace place_connection(const asio::any_io_executor& accepting);

asio::awaitable<std::string> accept_connections(tcp::acceptor& acceptor,
                                                std::function<void(tcp::socket, LoopPlace)> serve);

// A started listener task, and the wait for its end. An abnormal end of the task counts as an error.
struct ListenerTask {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  std::shared_ptr<Done> done;
};
ListenerTask spawn_listener(asio::any_io_executor ex, asio::awaitable<std::string> task);
asio::awaitable<std::string> wait_listener(ListenerTask& task);

// Ends a connection after its last answer: closes the sending side, then reads and drops what the
// client still sends (for a while), so that closing with unread bytes does not reset the connection
// before the client has read the answer. Overloaded for TLS streams.
asio::awaitable<void> finish_stream(tcp::socket& socket);
asio::awaitable<void> finish_stream(TlsStream& stream);

Request to_request(beast::http::request<beast::http::string_body>&& msg, BodyStatus body_status, std::string body_error, bool tls);
// The answer to a request whose head is over MAX_HEADER_BYTES.
Response head_too_large_answer();
// The bytes of an HTTP/1.x answer: status line, headers, content length and body, ready to write in
// one call (cheaper than Beast's serializer for answers that are already whole in memory). Written over
// `out`, whose storage a connection reuses from one answer to the next.
void serialize_response(Response&& res, unsigned version, bool keep_alive, std::string& out);

// Feeds `parser` from `buffer` and then from the stream until it has the header (`header_only`) or the
// whole message. Bytes past the message stay in `buffer` for the next one. `arrived` is called after
// each read; when it gives false, reading stops with asio::error::no_buffer_space. A plain read loop:
// Beast's composed reads cost several times more per request.
template <class Stream, class Parser, class Arrived>
asio::awaitable<boost::system::error_code> feed_parser(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                                       bool header_only, Arrived arrived) {
  parser.eager(!header_only);
  auto complete = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
  for (;;) {
    if (buffer.size() != 0) {
      boost::system::error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec && ec != beast::http::error::need_more) co_return ec;
    }
    if (complete()) co_return boost::system::error_code{};
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16384), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    buffer.commit(n);
    if (!arrived()) co_return asio::error::no_buffer_space;
  }
}

// How far ahead of a body's bytes its room is made: a client that declares a large body and sends
// little holds little more than it sent.
inline constexpr std::size_t BODY_READ_STEP = 64 * 1024;

// Reads a body of known `length` straight into `body`: what `buffer` already holds of it first, then
// large reads from the stream into its place (no staging buffer, no parser copy). Bytes past the body
// stay in the stream for the next request. `arrived` is called after each read. The room is claimed
// from the body budget as it is made; without room there, reading stops with
// asio::error::no_buffer_space.
template <class Stream, class Arrived>
asio::awaitable<boost::system::error_code> read_body(Stream& stream, beast::flat_buffer& buffer, std::string& body,
                                                     std::size_t length, BodyClaim& claim, Arrived arrived) {
  body.clear();
  body.reserve(length);  // one block, never moved; its pages are taken as they are written
  std::size_t filled = 0;
  while (filled < length) {
    if (body.size() == filled) {
      const std::size_t room = std::min(length, filled + BODY_READ_STEP);
      if (!claim.grow_to(room)) co_return asio::error::no_buffer_space;
      body.resize(room);
    }
    const auto room = asio::buffer(body.data() + filled, body.size() - filled);
    if (buffer.size() != 0) {
      const std::size_t n = asio::buffer_copy(room, buffer.data());
      buffer.consume(n);
      filled += n;
      continue;
    }
    auto [ec, n] = co_await stream.async_read_some(room, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    filled += n;
    arrived();
  }
  co_return boost::system::error_code{};
}

inline tcp::socket& lowest_socket(tcp::socket& socket) { return socket; }
inline tcp::socket& lowest_socket(TlsStream& stream) { return beast::get_lowest_layer(stream).socket(); }

// Serves HTTP/1.1 requests on `stream` one after another until the client, an error or a time limit
// ends the connection. `buffer` may already hold bytes read from the stream. While a request is
// handled, the client's hangup cancels the handling through `gone` (the connection coroutine's
// cancellation signal), so read-only blocking work of a client that left is dropped.
template <class Stream>
asio::awaitable<void> serve_http1(Stream& stream, beast::flat_buffer& buffer, RouterPtr router, bool tls,
                                  ClientWatch& watch, std::shared_ptr<asio::cancellation_signal> gone) {
  const auto& limits = client_limits();
  std::string wire;
  HangupWatch hangup(lowest_socket(stream), [gone] { gone->emit(asio::cancellation_type::terminal); });
  for (bool first = true;; first = false) {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.header_limit(MAX_HEADER_BYTES);
    BodyClaim claim;
    // The limit is checked here, after the header, so that a body too long for it gets an answer.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::size_t n = 0;
    boost::system::error_code ec;
    if (buffer.size() == 0) {
      // Between requests; a connection's first request gets the head's limit from accept.
      watch.waiting_for_client(first ? limits.request_head : limits.idle, true);
      std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(16384), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    watch.waiting_for_client(limits.request_head);
    ec = co_await feed_parser(stream, buffer, parser, true, [] { return true; });
    if (ec == beast::http::error::header_limit) {
      // Told why before the connection ends, rather than reset with the head's bytes unread.
      serialize_response(head_too_large_answer(), 11, false, wire);
      watch.waiting_for_client(limits.body_gap);
      std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
      if (!ec) co_await finish_stream(stream);
      co_return;
    }
    if (ec) co_return;
    parser.body_limit(MAX_BODY_BYTES);

    BodyStatus body_status = BodyStatus::whole;
    std::string body_error;
    bool must_close = false;
    if (auto len = parser.content_length(); len && *len > MAX_BODY_BYTES) {
      // Not read at all: the rest of the stream is unusable, so the connection ends after the answer.
      body_status = BodyStatus::too_long;
      must_close = true;
    } else if (!parser.is_done()) {
      watch.waiting_for_client(limits.body_gap);
      if (beast::iequals(parser.get()[beast::http::field::expect], "100-continue")) {
        // Clients that ask wait for this before sending a large body.
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(go_on), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      auto& body = parser.get().body();
      const auto arrived = [&] { watch.waiting_for_client(limits.body_gap); };
      if (len) {
        ec = co_await read_body(stream, buffer, body, static_cast<std::size_t>(*len), claim, arrived);
      } else {
        // A chunked body goes through the parser; what it will hold once it has taken the buffered
        // bytes is claimed (at least: the string may grow past it).
        const auto fed = [&] {
          arrived();
          return claim.grow_to(std::max(body.capacity(), body.size() + buffer.size()));
        };
        ec = co_await feed_parser(stream, buffer, parser, false, fed);
      }
      if (ec == asio::error::no_buffer_space) {
        // Not read further: the rest of the stream is unusable, so the connection ends after the answer.
        std::string().swap(body);
        claim.release();
        body_status = BodyStatus::no_room;
        must_close = true;
      } else if (ec == beast::http::error::body_limit) {
        body_status = BodyStatus::too_long;
        must_close = true;
      } else if (ec && ec.category() == beast::http::make_error_code(beast::http::error::bad_chunk).category()) {
        body_status = BodyStatus::unreadable;
        body_error = ec.message();
        must_close = true;
      } else if (ec) {
        co_return;
      }
    }

    const unsigned version = parser.get().version();
    const bool keep_alive = parser.keep_alive() && !must_close;
    Request req = to_request(parser.release(), body_status, std::move(body_error), tls);
    watch.working();
    hangup.start();
    Response res = co_await router->serve(std::move(req));
    claim.release();  // the body went with the request
    hangup.stop();
    serialize_response(std::move(res), version, keep_alive, wire);
    watch.waiting_for_client(limits.body_gap);
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Kept for the next small answer; a large one (the dashboard, a long job list) is not held by an idle
    // connection.
    if (wire.capacity() > 16384) std::string().swap(wire);
    if (!keep_alive) {
      co_await finish_stream(stream);
      co_return;
    }
  }
}

}  // namespace corvane
