#pragma once
// Internal to the agent core: HTTP/2 connections on both listeners, through nghttp2. The session only
// turns frames into `Request` values and `Response` values into frames; flow control, SETTINGS,
// GOAWAY and stream resets are nghttp2's.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <memory>
#include <string>
#include <unordered_map>

#include "main/transport.hpp"

struct nghttp2_session;

namespace corvane {

// The client's first bytes on an HTTP/2 connection; on the plain listener they tell HTTP/2 with prior
// knowledge from HTTP/1.1.
inline constexpr std::string_view HTTP2_CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One server connection's nghttp2 session and the requests being answered on it. Every call, and
// every handler it starts, runs on the connection's executor (one thread); the object is not
// thread-safe. Request bodies not yet answered are held within a budget per connection, enforced
// with flow control: the connection's window reopens only as answered streams give their bytes back;
// and within the budget for all connections (BODY_BUDGET_BYTES).
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // `watch` must outlive the session's connection, not its handlers: it is not touched after close().
  Http2Session(RouterPtr router, bool tls, asio::any_io_executor ex, ClientWatch& watch);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Queues the server's SETTINGS. False when the session could not be set up.
  bool start();
  // Feeds bytes read from the client. False when the connection must end.
  bool receive(const char* data, std::size_t size);
  // Appends what is ready to send, up to about `limit` bytes. False when the connection must end.
  bool take_output(std::string& out, std::size_t limit);
  // The protocol is done with the connection: nothing more to read or to write.
  bool finished() const;
  // The connection is gone; answers still being prepared are dropped.
  void close();
  bool closed() const { return closed_; }
  // Waits until there may be output; woken by `notify_output`.
  asio::awaitable<void> wait_output();
  void notify_output();
  // Sets the client's time limit from what the streams wait for.
  void update_watch();

 private:
  struct Stream {
    Request request;
    BodyClaim body_claim;  // the request body's share of the budget for all connections
    std::size_t header_bytes = 0;  // counted in the session's header_bytes_ until released
    bool dispatched = false;   // handed to the router
    bool refused = false;      // reset to stay within the body budget or the header allowance
    bool head_too_large = false;  // over MAX_HEADER_BYTES: its fields are dropped and it gets 431
    bool request_done = false;  // the client has ended its side
    bool response_submitted = false;
    bool response_sent = false;
    std::size_t held_bytes = 0;     // body bytes counted against the connection's budget
    std::size_t dropped_bytes = 0;  // body bytes that came after the request was answered
    std::string body_out;
    std::size_t sent = 0;
    // Cancels the stream's handling when the client resets the stream or the connection ends.
    std::shared_ptr<asio::cancellation_signal> gone;
  };
  struct Callbacks;
  friend struct Callbacks;

  void dispatch(std::int32_t stream_id, Stream& stream);
  void give_back(Stream& stream);
  void release_headers(Stream& stream);
  void refuse_largest_unfinished();
  void respond(std::int32_t stream_id, Response res);
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Session> self, std::int32_t stream_id,
                                            Request req, BodyClaim claim);

  RouterPtr router_;
  bool tls_;
  asio::any_io_executor ex_;
  ClientWatch* watch_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, Stream> streams_;
  std::size_t header_bytes_ = 0;  // of the streams' header lists, at most HTTP2_HEADER_BYTES
  asio::steady_timer wake_;
  bool closed_ = false;
  bool idle_ = false;
};

namespace detail {

inline void cancel_io(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}
inline void cancel_io(beast::tcp_stream& stream) { stream.cancel(); }

template <class Stream>
asio::awaitable<void> http2_read_loop(Stream& stream, Http2Session& session) {
  std::array<char, 16384> buf;
  while (!session.closed() && !session.finished()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || !session.receive(buf.data(), n)) break;
    session.update_watch();
    session.notify_output();
  }
  session.close();
}

template <class Stream>
asio::awaitable<void> http2_write_loop(Stream& stream, Http2Session& session) {
  std::string out;
  for (;;) {
    out.clear();
    if (!session.take_output(out, 64 * 1024)) break;
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      session.update_watch();
      continue;
    }
    // Output queued before the end (a GOAWAY after a protocol error) has gone out by now.
    if (session.closed() || session.finished()) break;
    co_await session.wait_output();
  }
  session.close();
  cancel_io(beast::get_lowest_layer(stream));  // ends a read still waiting for the client
}

}  // namespace detail

// Serves an HTTP/2 connection until the client, an error or a time limit ends it. `buffer` may hold
// bytes already read (the client preface among them). Streams of the connection are answered
// concurrently, each by its own task on the connection's executor.
template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, beast::flat_buffer& buffer, RouterPtr router, bool tls,
                                  ClientWatch& watch) {
  auto session = std::make_shared<Http2Session>(std::move(router), tls, co_await asio::this_coro::executor, watch);
  if (!session->start()) co_return;
  session->update_watch();
  const auto early = buffer.data();
  const bool ok = session->receive(static_cast<const char*>(early.data()), early.size());
  buffer.consume(buffer.size());
  if (!ok) {
    session->close();  // handlers the early bytes started must not reach `watch` any more
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  auto reading = detail::http2_read_loop(stream, *session);
  auto writing = detail::http2_write_loop(stream, *session);
  co_await (std::move(reading) && std::move(writing));
}

}  // namespace corvane
