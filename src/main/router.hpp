#pragma once
// The route table: requests to their handlers, behind the host and origin checks.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "main/request.hpp"

namespace corvane {

// A route handler. `id` holds the percent-decoded `:id` segment where the path has one. The request is
// the handler's alone: it may take parts of it (a print takes the body, which becomes its payload).
using Handler = std::function<boost::asio::awaitable<Response>(Request& req, const std::string& id)>;

// The route table with the cross-origin policy and the host and origin checks in front of it.
// Immutable once built; shared by every listener and connection.
class Router {
 public:
  enum class Method { get, post };
  // `path` is exact; a segment ":id" matches one non-empty segment.
  void add(std::string path, Method method, Handler handler);
  boost::asio::awaitable<Response> serve(Request req) const;

  // The table for a client of another local user: after the host check and the preflight, every
  // request is refused (403) before any route, so nothing of this user's is shown or done for it.
  static Router for_other_user();

 private:
  struct Route {
    std::vector<std::string> segments;
    Method method;
    Handler handler;
  };
  boost::asio::awaitable<Response> route(Request& req) const;
  std::vector<Route> routes_;
  bool other_user_ = false;
};

}  // namespace corvane
