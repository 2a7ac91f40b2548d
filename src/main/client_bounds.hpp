#pragma once
// Internal to the agent core: the bounds on what a client can make the agent hold, enforced by the
// transports in one place. Time limits apply to clients (a request head or body that does not come, an
// idle connection, an answer the client does not read), never to the agent's own work: a request
// waiting for the spooler has no limit. Open connections have a cap; at the cap an idle connection is
// closed to make room for a new client. Memory a client can make the agent hold is bounded by the
// caps below together: request bodies by one budget for all connections, request heads by the
// connection cap times what one connection may hold of them (MAX_HEADER_BYTES on HTTP/1.1,
// HTTP2_HEADER_BYTES on HTTP/2): 64 MiB and 24 MiB.
#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace corvane {

struct ClientLimits {
  // The whole head of a request, from its first byte (or from accept, for a connection's first request).
  std::chrono::milliseconds request_head{std::chrono::seconds(20)};
  // Between arrivals of a request body's bytes, and between writes of an answer the client must read.
  std::chrono::milliseconds body_gap{std::chrono::seconds(20)};
  // A connection with no request under way: HTTP/1.1 keep-alive, HTTP/2 without open streams.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  std::chrono::milliseconds tls_handshake{std::chrono::seconds(10)};
  // Open connections on both listeners together. A browser opens at most six to one host and port
  // however many of its tabs use the agent, and HTTP/2 one; the rest is room for connections whose
  // clients have gone while their requests still wait for the spooler.
  std::size_t max_connections = 384;
};

// One request's head (HTTP/1.1) or header list (HTTP/2); a request over it is refused.
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
// Concurrent requests on one HTTP/2 connection; a browser queues further ones itself. What they hold
// is bounded by the two allowances below, not by this count.
inline constexpr std::uint32_t HTTP2_MAX_STREAMS = 128;
// Header lists held at once by one HTTP/2 connection's open streams, as much as one HTTP/1.1 request
// may have (a browser's are one or two KiB each); a stream that would go past it is refused.
inline constexpr std::size_t HTTP2_HEADER_BYTES = MAX_HEADER_BYTES;

// Request body bytes held at once across all connections and both protocols, counted as room for
// them is made; about 32 bodies of the largest size. A body that would go past it is answered 503
// and not read further.
inline constexpr std::size_t BODY_BUDGET_BYTES = 64 * 1024 * 1024;

// A request body's share of BODY_BUDGET_BYTES, given back when the claim is dropped. Move-only; the
// budget it draws from is shared by all threads.
class BodyClaim {
 public:
  BodyClaim() = default;
  BodyClaim(BodyClaim&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  BodyClaim& operator=(BodyClaim&& other) noexcept;
  ~BodyClaim() { release(); }
  // Grows the claim to `bytes` in all; false, the claim as it was, when the budget lacks the room.
  bool grow_to(std::size_t bytes);
  void release();

 private:
  std::size_t bytes_ = 0;
};

// The limits in force. They are constants of the program; only a test build of the executable changes
// them (client_bounds_test_hooks.hpp), before the runtime starts.
const ClientLimits& client_limits();

// Closes the connection idle the longest, if there is one (for accept when descriptors run out).
bool close_idle_connection();

// One connection's registration and client clock. Lives on the connection's executor (not
// thread-safe); `close` is how the table or an expired limit ends the connection (it must make the
// connection's pending I/O fail).
class ClientWatch {
 public:
  ClientWatch(boost::asio::any_io_executor ex, std::function<void()> close);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // False when the connection was refused at the cap (no idle connection to close): end it at once.
  bool admitted() const;
  // The client must act within `limit`; `idle` lets the table close the connection for a new client.
  void waiting_for_client(std::chrono::milliseconds limit, bool idle = false);
  // The agent is working: no limit, not idle.
  void working();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Watches a connection's socket while each of its requests is handled: when the client closes or resets
// its side, `gone` is called (on the socket's executor). A watch stops at `stop` (which cancels the
// socket's pending operations), or at the first sign of life (the next request's bytes). HTTP/1.1 only;
// HTTP/2 has stream resets. One per connection, on its executor.
// The wait starts only once the handler has yielded: an answer ready at once (the health route) costs
// no wait, whose arming is a system call per request.
class HangupWatch {
 public:
  HangupWatch(boost::asio::ip::tcp::socket& socket, std::function<void()> gone);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  void start();
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane
