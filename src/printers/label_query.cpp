// Asking a network label printer for its status over TCP, within the bounds of one query.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <utility>

#include "printers/label_status.hpp"

namespace corvane {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs the context until the pending operation has finished or the deadline has passed; then the
// socket is closed, which ends the operation. Gives whether it finished in time.
bool finish_by(asio::io_context& ctx, tcp::socket& socket, const std::optional<boost::system::error_code>& done,
               Clock::time_point deadline) {
  // A context whose run has returned stays stopped, so without restart run_until would return at
  // once.
  ctx.restart();
  // Returns once the deadline passes or once the single pending operation's handler has run and no
  // work remains.
  ctx.run_until(deadline);
  if (done) return true;
  boost::system::error_code ignored;
  // Closing cancels the pending operation; running the context to completion then lets its handler
  // run now, so it never fires later against locals that are gone.
  socket.close(ignored);
  ctx.restart();
  ctx.run();
  return false;
}

std::string where(const NetworkAddress& address) {
  // A colon means an IPv6 literal, which is bracketed so the port stays readable, e.g. host
  // "fe80::1" and port 9100 give "[fe80::1]:9100".
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace

result<LabelAnswer> ask_label_printer(const NetworkAddress& address) {
  asio::io_context ctx(1);
  // One deadline for all resolved endpoints together, not one per endpoint.
  const auto connect_deadline = Clock::now() + LABEL_CONNECT_LIMIT;
  boost::system::error_code ec;
  tcp::resolver resolver(ctx);
  // numeric_service makes the port string a number, never a service name to look up.
  const auto endpoints = resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::numeric_service, ec);
  if (ec) return fail("cannot find the printer " + where(address) + ": " + ec.message());

  tcp::socket socket(ctx);
  std::optional<boost::system::error_code> connected;
  for (const auto& entry : endpoints) {
    // Reset before each attempt so a failed attempt's result and socket do not carry into the
    // next.
    connected.reset();
    socket.close(ec);
    socket.async_connect(entry.endpoint(), [&](boost::system::error_code e) { connected = e; });
    if (!finish_by(ctx, socket, connected, connect_deadline)) {
      return fail("the printer at " + where(address) + " did not take a connection within 1 s");
    }
    // The first successful connection stops the loop; otherwise `connected` keeps the last
    // endpoint's error.
    if (!*connected) break;
  }
  // `connected` is empty only when resolution gave no endpoints.
  if (!connected || *connected) {
    if (connected && *connected == asio::error::connection_refused) {
      return fail("the printer at " + where(address) + " refused the connection");
    }
    return fail("cannot connect to the printer at " + where(address) + ": " +
                (connected ? connected->message() : std::string("no address")));
  }

  // The write and every read share this one deadline.
  const auto answer_deadline = Clock::now() + LABEL_ANSWER_LIMIT;
  std::optional<boost::system::error_code> wrote;
  asio::async_write(socket, asio::buffer(LABEL_STATUS_QUERY.data(), LABEL_STATUS_QUERY.size()),
                    [&](boost::system::error_code e, std::size_t) { wrote = e; });
  // Dereferencing `wrote` is sound here because finish_by returns true only after the handler has
  // set it.
  if (!finish_by(ctx, socket, wrote, answer_deadline) || *wrote) {
    return fail("the printer at " + where(address) + " did not take the status query");
  }

  std::string bytes(LABEL_ANSWER_MAX_BYTES, '\0');
  std::size_t have = 0;
  std::optional<boost::system::error_code> ended;
  for (;;) {
    // Parses all bytes received so far from the start on each pass: an error ends the query, an
    // empty optional asks for more bytes, and a value is the answer.
    auto read = read_label_answer(std::string_view(bytes.data(), have));
    if (!read) return fail(read.error());
    if (*read) return std::move(**read);
    // Checked after parsing, so bytes that arrived together with end of file or an error are still
    // used.
    if (ended) {
      if (*ended == asio::error::eof) {
        return fail("the printer at " + where(address) + " closed the connection without a full answer");
      }
      return fail("the printer at " + where(address) + " stopped answering: " + ended->message());
    }
    if (have == bytes.size()) return fail("the printer's answer is longer than 4 KiB");
    std::optional<boost::system::error_code> got;
    std::size_t count = 0;
    socket.async_read_some(asio::buffer(bytes.data() + have, bytes.size() - have),
                           [&](boost::system::error_code e, std::size_t n) {
                             got = e;
                             count = n;
                           });
    if (!finish_by(ctx, socket, got, answer_deadline)) {
      return fail("the printer at " + where(address) + " did not answer within 3 s (busy or silent)");
    }
    // Bytes reported along with an error still count, and are parsed on the next pass before the
    // error ends the loop.
    have += count;
    if (*got) ended = *got;
  }
}

}  // namespace corvane
