#pragma once
// The local server's request model: a `Request` as the transports hand it over and the `Response`
// they write back. Transports (HTTP/1.1 and HTTP/2, plain and TLS) only turn bytes into a `Request`;
// nothing here knows sockets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

inline constexpr std::size_t MAX_BODY_BYTES = 2'097'152;

// How much of a request's body the transport could hand over.
enum class BodyStatus {
  whole,
  too_long,    // longer than MAX_BODY_BYTES: not read (the transport stops reading it)
  unreadable,  // the transport's reason is in `body_error`
  no_room,     // the agent holds as many request bodies as it may (BODY_BUDGET_BYTES): not read
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  // Header names in lower case; values as sent. HTTP/2's :authority is given as "host".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  BodyStatus body_status = BodyStatus::whole;
  std::string body_error;  // why the body is unreadable
  bool tls = false;  // which listener it came through

  // The first value of a header, by lower-case name.
  const std::string* header(std::string_view name) const;
  std::string_view path() const;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  // A HEAD answer carries the headers of the GET answer, including its content length, and no body.
  std::optional<std::size_t> head_content_length;

  static Response json(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);
  static Response error(unsigned status, std::string_view message);  // {"error": message}
  void set_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
};

}  // namespace corvane
