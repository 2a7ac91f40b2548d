#include "main/http2.hpp"

#include <nghttp2/nghttp2ver.h>
// From nghttp2 1.60 on, the functions with nghttp2's own signed size replace the ssize_t ones, which
// MSVC cannot declare (it has no ssize_t); Debian 12's 1.52 has only the older ones.
#if NGHTTP2_VERSION_NUM >= 0x013c00
#define NGHTTP2_NO_SSIZE_T
#endif
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>


namespace corvane {

namespace {

#if NGHTTP2_VERSION_NUM >= 0x013c00
using h2_ssize = nghttp2_ssize;
using h2_data_provider = nghttp2_data_provider2;
#define CORVANE_H2(name) name##2
#else
using h2_ssize = decltype(nghttp2_session_mem_recv(nullptr, nullptr, 0));
using h2_data_provider = nghttp2_data_provider;
#define CORVANE_H2(name) name
#endif

// How much of an unwanted request body is read and dropped before the client is told to stop.
constexpr std::size_t MAX_DROPPED_BODY_BYTES = 64 * MAX_BODY_BYTES;
// Request body bytes a connection may hold for streams not yet answered: the connection's receive
// window, reopened only as answered streams give their bytes back.
constexpr std::int32_t CONNECTION_BODY_BUDGET = 4 * 1024 * 1024;
// Each stream's window, reopened as its bytes arrive (the budget above is what bounds them together).
constexpr std::uint32_t STREAM_WINDOW = 65535;
// With less room than a frame left in the budget, unfinished bodies could block each other for ever:
// the unfinished request holding the most is refused (the client may send it again).
constexpr std::int32_t BUDGET_LOW_WATER = 16384;

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Header fields HTTP/2 forbids in a message; the answer's own length is set by the session.
bool dropped_response_header(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "content-length";
}

std::optional<std::uint64_t> declared_length(const Request& req) {
  const auto* value = req.header("content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace

// The C callbacks: each casts the user data back to its session and forwards. They run inside
// nghttp2_session_mem_recv/mem_send, so on the connection's strand. An exception here would unwind
// through C code, so they are noexcept: one escaping is a broken invariant and ends the process.
struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static Stream* find(Http2Session& s, std::int32_t id) {
    auto it = s.streams_.find(id);
    return it == s.streams_.end() ? nullptr : &it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user_data);
    auto& stream = s.streams_[frame->hd.stream_id];
    stream.request.tls = s.tls_;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                       const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* stream = find(self(user_data), frame->hd.stream_id);
    if (!stream) return 0;
    auto& s = self(user_data);
    if (stream->refused || stream->head_too_large) return 0;
    // Counted as HTTP/2 counts a header list's size. A request over its own bound is answered 431
    // once its head has ended, its fields dropped meanwhile; one that finds the connection's
    // allowance spent is refused, which the client may send again.
    const std::size_t bytes = name_len + value_len + 32;
    stream->header_bytes += bytes;
    s.header_bytes_ += bytes;
    if (stream->header_bytes > MAX_HEADER_BYTES) {
      stream->head_too_large = true;
      stream->request = Request{};
      s.release_headers(*stream);
      return 0;
    }
    if (s.header_bytes_ > HTTP2_HEADER_BYTES) {
      stream->refused = true;
      stream->request = Request{};
      s.release_headers(*stream);
      nghttp2_submit_rst_stream(s.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    const auto n = view(name, name_len);
    const auto v = view(value, value_len);
    auto& req = stream->request;
    if (n == ":method") {
      req.method = v;
    } else if (n == ":path") {
      req.target = v;
    } else if (n == ":authority") {
      req.headers.emplace_back("host", v);
    } else if (!n.empty() && n.front() != ':') {
      req.headers.emplace_back(n, v);  // nghttp2 refuses names that are not lower case
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) noexcept {
    auto& s = self(user_data);
    auto* stream = find(s, stream_id);
    if (!stream || stream->dispatched || stream->refused) {
      // Dropped at once, so both windows reopen.
      nghttp2_session_consume(s.session_, stream_id, len);
      if (!stream) return 0;
      stream->dropped_bytes += len;
      stop_unwanted_upload(s.session_, stream_id, *stream);
      return 0;
    }
    auto& req = stream->request;
    const std::size_t need = req.body.size() + len;
    // Room grows by doubling, claimed from the body budget before it is made.
    const std::size_t room = need <= req.body.capacity() ? 0 : std::max(need, std::min(2 * req.body.capacity(), MAX_BODY_BYTES));
    if (need > MAX_BODY_BYTES || (room != 0 && !stream->body_claim.grow_to(room))) {
      // Answered at once; the rest of the body is dropped.
      std::string().swap(req.body);
      stream->body_claim.release();
      req.body_status = need > MAX_BODY_BYTES ? BodyStatus::too_long : BodyStatus::no_room;
      s.give_back(*stream);
      nghttp2_session_consume(s.session_, stream_id, len);
      s.dispatch(stream_id, *stream);
      return 0;
    }
    if (room != 0) req.body.reserve(room);
    req.body.append(reinterpret_cast<const char*>(data), len);
    stream->held_bytes += len;
    nghttp2_session_consume_stream(s.session_, stream_id, len);
    if (nghttp2_session_get_local_window_size(s.session_) < BUDGET_LOW_WATER) s.refuse_largest_unfinished();
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& s = self(user_data);
    auto* stream = find(s, frame->hd.stream_id);
    if (!stream) return 0;
    if (stream->refused) return 0;
    if (stream->head_too_large && !stream->dispatched) {
      // Its body, if any, is dropped as it comes.
      stream->dispatched = true;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->request_done = true;
      s.respond(frame->hd.stream_id, head_too_large_answer());
      return 0;
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      stream->request_done = true;
      if (!stream->dispatched) s.dispatch(frame->hd.stream_id, *stream);
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (auto len = declared_length(stream->request); len && *len > MAX_BODY_BYTES) {
        stream->request.body_status = BodyStatus::too_long;
        s.dispatch(frame->hd.stream_id, *stream);
      }
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto& s = self(user_data);
    auto* stream = find(s, frame->hd.stream_id);
    if (!stream) return 0;
    stream->response_sent = true;
    // The answer is out: its bytes and the request's are released now, not when the client ends
    // its side, which it may never do.
    std::string().swap(stream->body_out);
    stream->request = Request{};
    s.release_headers(*stream);
    s.give_back(*stream);
    stop_unwanted_upload(session, frame->hd.stream_id, *stream);
    return 0;
  }

  // A request answered before its body was all in (over the length limit) may go on sending. Some
  // clients drop the answer when told to stop at once, although the protocol allows it, so the rest is
  // read and dropped, up to a bound past which the client is told to stop.
  static void stop_unwanted_upload(nghttp2_session* session, std::int32_t stream_id, Stream& stream) {
    if (stream.response_sent && !stream.request_done && stream.dropped_bytes > MAX_DROPPED_BODY_BYTES)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) noexcept {
    auto& s = self(user_data);
    auto* stream = find(s, stream_id);
    if (!stream) return 0;
    s.give_back(*stream);
    s.release_headers(*stream);
    // Reset before its answer: the handling is cancelled, so read-only work not yet started is dropped.
    if (stream->gone && !stream->response_sent) stream->gone->emit(asio::cancellation_type::terminal);
    s.streams_.erase(stream_id);
    return 0;
  }

  static h2_ssize read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) noexcept {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream->body_out.size() - stream->sent);
    std::memcpy(buf, stream->body_out.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->body_out.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<h2_ssize>(n);
  }

  // Built once for the process; nghttp2 copies the table into each session.
  static const nghttp2_session_callbacks* table() {
    static nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* cb = nullptr;
      if (nghttp2_session_callbacks_new(&cb) != 0) return cb;
      nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
      nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
      nghttp2_session_callbacks_set_on_frame_send_callback(cb, &on_frame_send);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
      return cb;
    }();
    return callbacks;
  }
};

Http2Session::Http2Session(RouterPtr router, bool tls, asio::any_io_executor ex, ClientWatch& watch)
    : router_(std::move(router)), tls_(tls), ex_(ex), watch_(&watch), wake_(ex) {
  wake_.expires_at(asio::steady_timer::time_point::max());
}

Http2Session::~Http2Session() {
  if (session_) nghttp2_session_del(session_);
}

bool Http2Session::start() {
  const auto* callbacks = Callbacks::table();
  if (!callbacks) return false;
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) return false;
  // Windows reopen only where give_back and the data callback say so.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  if (made != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, HTTP2_MAX_STREAMS},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MAX_HEADER_BYTES)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, CONNECTION_BODY_BUDGET) == 0;
}

bool Http2Session::receive(const char* data, std::size_t size) {
  if (closed_) return false;
  const auto n = CORVANE_H2(nghttp2_session_mem_recv)(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  return n >= 0;
}

bool Http2Session::take_output(std::string& out, std::size_t limit) {
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const auto n = CORVANE_H2(nghttp2_session_mem_send)(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool Http2Session::finished() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

void Http2Session::close() {
  if (closed_) return;
  closed_ = true;
  // The connection is gone: handling still under way is cancelled, so read-only work not yet started
  // is dropped. Streams stay until the session is destroyed; their handlers find it closed.
  for (auto& [id, stream] : streams_)
    if (stream.gone && !stream.response_sent) stream.gone->emit(asio::cancellation_type::terminal);
  notify_output();
}

void Http2Session::give_back(Stream& stream) {
  if (stream.held_bytes == 0) return;
  // At once rather than when half the window is used up, so a refused body's room is free again.
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(stream.held_bytes));
  stream.held_bytes = 0;
}

void Http2Session::release_headers(Stream& stream) {
  header_bytes_ -= stream.header_bytes;
  stream.header_bytes = 0;
}

void Http2Session::refuse_largest_unfinished() {
  Stream* largest = nullptr;
  std::int32_t largest_id = 0;
  for (auto& [id, stream] : streams_) {
    if (stream.dispatched || stream.refused || stream.held_bytes == 0) continue;
    if (!largest || stream.held_bytes > largest->held_bytes) {
      largest = &stream;
      largest_id = id;
    }
  }
  if (!largest) return;  // the budget is held by requests being answered: the client waits for them
  largest->refused = true;
  std::string().swap(largest->request.body);
  largest->body_claim.release();
  give_back(*largest);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, largest_id, NGHTTP2_REFUSED_STREAM);
}

void Http2Session::update_watch() {
  if (closed_) return;
  // The client still has to send (the rest of a request) or to read (an answer its window holds back).
  bool owes_sending = false;
  bool owes_reading = false;
  for (const auto& [id, stream] : streams_) {
    owes_sending = owes_sending || !stream.request_done;
    owes_reading = owes_reading || (stream.response_submitted && !stream.response_sent);
  }
  // A client held back by a spent budget owes nothing: the agent's answers have to free it first.
  if (nghttp2_session_get_local_window_size(session_) < BUDGET_LOW_WATER) owes_sending = false;
  const bool client_owes = owes_sending || owes_reading;
  const auto& limits = client_limits();
  const bool idle = streams_.empty();
  if (idle) {
    // Frames without streams (PING, SETTINGS) do not extend an idle connection's time.
    if (!idle_) watch_->waiting_for_client(limits.idle, true);
  } else if (client_owes) {
    watch_->waiting_for_client(limits.body_gap);
  } else {
    watch_->working();
  }
  idle_ = idle;
}

asio::awaitable<void> Http2Session::wait_output() {
  co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Http2Session::notify_output() { wake_.cancel(); }

void Http2Session::dispatch(std::int32_t stream_id, Stream& stream) {
  stream.dispatched = true;
  stream.gone = std::make_shared<asio::cancellation_signal>();
  // The signal lives as long as the task, which may outlast the stream.
  auto done = asio::bind_cancellation_slot(stream.gone->slot(),
                                           [gone = stream.gone](std::exception_ptr e) { rethrow_fault(e); });
  // The body's claim goes with it.
  asio::co_spawn(ex_, serve_stream(shared_from_this(), stream_id, std::move(stream.request), std::move(stream.body_claim)),
                 std::move(done));
}

asio::awaitable<void> Http2Session::serve_stream(std::shared_ptr<Http2Session> self, std::int32_t stream_id,
                                                 Request req, BodyClaim claim) {
  // Cancellation only drops read-only work of a stream that has gone; a print runs to its end.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A stream reset in the same read as its request is gone before this task starts (a signal emitted
  // then reaches nobody). A request without effects is not started then; others are.
  const bool gone = self->closed_ || !self->streams_.contains(stream_id);
  if (gone && (req.method == "GET" || req.method == "HEAD")) co_return;
  Response res = co_await self->router_->serve(std::move(req));
  claim.release();
  self->respond(stream_id, std::move(res));
}

void Http2Session::respond(std::int32_t stream_id, Response res) {
  if (closed_) return;
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;  // reset by the client meanwhile
  Stream& stream = it->second;

  const std::string status = std::to_string(res.status);
  const bool head = res.head_content_length.has_value();
  const std::string length = std::to_string(head ? *res.head_content_length : res.body.size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(res.headers.size() + 2);
  nva.push_back(make_nv(":status", status));
  for (const auto& [name, value] : res.headers)
    if (!dropped_response_header(name)) nva.push_back(make_nv(name, value));
  nva.push_back(make_nv("content-length", length));

  h2_data_provider provider{};
  const bool has_body = !head && !res.body.empty();
  if (has_body) {
    stream.body_out = std::move(res.body);
    provider.source.ptr = &stream;  // map nodes stay put until the stream closes
    provider.read_callback = &Callbacks::read_body;
  }
  stream.response_submitted = true;
  if (CORVANE_H2(nghttp2_submit_response)(session_, stream_id, nva.data(), nva.size(), has_body ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
  update_watch();
  notify_output();
}

}  // namespace corvane
