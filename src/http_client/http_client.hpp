#pragma once
// The one blocking HTTP client for the outside world (the hosted service and the certificate
// download). Nothing else in the agent knows the library underneath.
//
// Its rules are exact rather than the library's defaults: HTTP/1.1, no proxy from the environment,
// TLS 1.2 or 1.3 checked against the built-in public roots and the host name, one time limit for the
// whole exchange (redirects and the body included), and redirects followed here, at most
// MAX_REDIRECTS times (see `Client::exchange`).
//
// A Client is used by one thread at a time. Its connections live as long as it does.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace corvane::http {

inline constexpr int MAX_REDIRECTS = 4;
// The most of an answer's body the client holds; a longer body is a failed read of the body.
inline constexpr std::size_t MAX_RESPONSE_BODY = 16 * 1024 * 1024;

enum class Method { get, post, put };

struct Request {
  Method method = Method::get;
  std::string url;
  // Sent as "Authorization: Bearer <token>", never to a location the exchange was redirected to.
  std::optional<std::string> bearer_token;
  // Compact JSON, sent with "Content-Type: application/json". Dropped when a redirect turns the
  // request into a GET.
  std::optional<std::string> json_body;
};

// The final answer of a successful exchange: status below 400, after redirects.
struct Response {
  long status = 0;
  std::string url;  // the final URL
  std::string body;
  // Set when the head arrived but the body did not arrive whole (the time limit ran out, the
  // connection broke, or it was longer than MAX_RESPONSE_BODY): the text of that transport error.
  // A caller that drops the body unread never sees it; `read_json_body` gives it unchanged.
  std::optional<std::string> body_error;
};

struct Error {
  enum class Kind {
    status,     // the final answer has a status of 400 or more
    transport,  // no usable answer: bad URL, lookup, connection, TLS, time limit, malformed, redirects
  };
  Kind kind = Kind::transport;
  // "URL: status code N (redirected from FIRST)", or "URL: Kind: detail: cause".
  std::string text;
};

class Client {
 public:
  // `time_limit` bounds each exchange made with this client separately.
  explicit Client(std::chrono::milliseconds time_limit);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Blocking. 3xx answers (300 to 398) with a Location are followed up to MAX_REDIRECTS times;
  // 301/302/303 turn a POST or PUT into a bodiless GET; 307/308 are followed for a GET only.
  result<Response, Error> exchange(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body of a successful answer read with the strict JSON reader. The error text is
// "Failed to read JSON: " followed by the reader's message, or the `body_error` itself when the body
// did not arrive whole (a time limit that ran out while reading is the time-out error, unprefixed).
result<json> read_json_body(const Response& response);

}  // namespace corvane::http
