#pragma once
// Internal to the agent core: the bounds on what a client can make the agent hold, enforced by the
// transports in one place. Time limits apply to clients (a request head or body that does not come, an
// idle connection, an answer the client does not read), never to the agent's own work: a request
// waiting for the spooler has no limit. Open connections have a cap; at the cap an idle connection is
// closed to make room for a new client.
#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace corvane {

struct ClientLimits {
  // The whole head of a request, from its first byte (or from accept, for a connection's first request).
  std::chrono::milliseconds request_head{std::chrono::seconds(20)};
  // Between arrivals of a request body's bytes, and between writes of an answer the client must read.
  std::chrono::milliseconds body_gap{std::chrono::seconds(20)};
  // A connection with no request under way: HTTP/1.1 keep-alive, HTTP/2 without open streams.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  std::chrono::milliseconds tls_handshake{std::chrono::seconds(10)};
  // Open connections on both listeners together.
  std::size_t max_connections = 512;
};

// The limits in force. They are constants of the program; only a test build of the executable changes
// them, before the runtime starts.
const ClientLimits& client_limits();
void set_client_limits_for_tests(const ClientLimits& limits);

// Open connections, for tests and benchmarks.
std::size_t open_connections();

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
