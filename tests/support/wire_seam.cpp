#include "wire_seam.hpp"

// g++ 12 takes Asio's coroutine frame allocation for a mismatched new/delete pair when it inlines the
// frames of the transports instantiated here (a false positive: both sides are the frame's own
// operator new and delete).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstring>
#include <memory>

#include "main/client_bounds.hpp"
#include "main/http2.hpp"
#include "main/routes.hpp"
#include "main/transport.hpp"

namespace corvane {
namespace {

// A connection whose client sends `input` and reads everything; its reads and writes complete
// through the event loop, as a socket's do. Once the input is used up, the end of the stream is
// reported only after the loop has had some turns, so that answers to what was sent can still go out.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type ex, std::string_view input, std::size_t read_size)
      : ex_(ex), socket_(std::move(ex)), input_(input), read_size_(std::max<std::size_t>(read_size, 1)) {}

  executor_type get_executor() const { return ex_; }
  const std::string& written() const { return written_; }
  // Never opened: the hangup watch that HTTP/1.1 puts on the socket while a request is handled ends
  // at once on it, as there is no client to go.
  tcp::socket& socket() { return socket_; }
  void cancel() { cancelled_ = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) { this->read(std::move(handler), into, 0); }, token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(from); it != asio::buffer_sequence_end(from); ++it) {
            written_.append(static_cast<const char*>((*it).data()), (*it).size());
            n += (*it).size();
          }
          complete(std::move(handler), boost::system::error_code{}, n);
        },
        token, buffers);
  }

 private:
  static constexpr int TURNS_BEFORE_END = 64;

  template <class Handler, class Buffers>
  void read(Handler handler, const Buffers& into, int turns) {
    if (cancelled_) return complete(std::move(handler), asio::error::operation_aborted, 0);
    if (!input_.empty()) {
      auto limited = asio::buffer(into, std::min(read_size_, input_.size()));
      const std::size_t n = asio::buffer_copy(limited, asio::buffer(input_.data(), input_.size()));
      input_.remove_prefix(n);
      return complete(std::move(handler), boost::system::error_code{}, n);
    }
    if (turns >= TURNS_BEFORE_END) return complete(std::move(handler), asio::error::eof, 0);
    asio::post(ex_, [this, handler = std::move(handler), into, turns]() mutable {
      read(std::move(handler), into, turns + 1);
    });
  }

  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
    asio::post(ex_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
  }

  executor_type ex_;
  tcp::socket socket_;
  std::string_view input_;
  std::size_t read_size_;
  std::string written_;
  bool cancelled_ = false;
};

// What the transports call on a socket at the end of a connection.
asio::awaitable<void> finish_stream(MemoryStream&) { co_return; }
void cancel_io(MemoryStream& stream) { stream.cancel(); }
tcp::socket& lowest_socket(MemoryStream& stream) { return stream.socket(); }

const RouterPtr& router() {
  static const RouterPtr shared = std::make_shared<const Router>(build_router());
  return shared;
}

template <class Serve>
std::string run_connection(std::string_view input, std::size_t read_size, Serve serve) {
  asio::io_context loop;
  MemoryStream stream(loop.get_executor(), input, read_size);
  auto connection = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    ClientWatch watch(loop.get_executor(), [&stream] { stream.cancel(); });
    co_await serve(stream, buffer, watch);
  };
  asio::co_spawn(loop, connection(), rethrow_fault);
  loop.run();
  return stream.written();
}

}  // namespace

std::string serve_http1_bytes(std::string_view input, std::size_t read_size) {
  return run_connection(input, read_size, [](MemoryStream& stream, beast::flat_buffer& buffer, ClientWatch& watch) {
    return serve_http1(stream, buffer, router(), false, watch, std::make_shared<asio::cancellation_signal>());
  });
}

std::string serve_http2_bytes(std::string_view input, std::size_t read_size) {
  std::string all(HTTP2_CLIENT_PREFACE);
  all.append(input);
  return run_connection(all, read_size, [](MemoryStream& stream, beast::flat_buffer& buffer, ClientWatch& watch) {
    return serve_http2(stream, buffer, router(), false, watch);
  });
}

}  // namespace corvane
