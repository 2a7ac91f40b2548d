#pragma once
// Reading a request's JSON body.
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "main/request.hpp"

namespace corvane {

// The JSON body reader of the routes that take a JSON body: gives the parsed body, or the plain-text
// refusal (415, 413, 503, 400; 422 for a member twice). A body that parses but does not fit the route's
// type is refused with `unfit_body` (422).
result<json, Response> read_json_body(const Request& req);
Response unfit_body(std::string_view reader_message);
// The same reader in two steps, for routes that read the body straight into their type: the refusal
// of the request's content type or buffering, if any; then the answer to a reading error (400 for
// syntax, 422 for data).
std::optional<Response> refuse_json_body(const Request& req);
Response unreadable_body(const JsonError& error);

}  // namespace corvane
