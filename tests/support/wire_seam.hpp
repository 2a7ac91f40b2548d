#pragma once
// The real HTTP/1.1 and HTTP/2 request paths (parser or nghttp2 session,
// router, handlers, answer writer) driven from bytes in memory instead of a socket. Each call runs a
// private event loop until the connection has ended and gives the bytes the agent wrote.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// `input` arrives in reads of at most `read_size` bytes (at least 1), then the client half-closes.
std::string serve_http1_bytes(std::string_view input, std::size_t read_size);
// `input` is what follows the client preface, which is sent first.
std::string serve_http2_bytes(std::string_view input, std::size_t read_size);

}  // namespace corvane
