// Makes exchanges with the HTTP client as its argument describes and prints their outcomes, one JSON
// array on standard output. The argument is one JSON object:
//   {"limit_ms": 15000, "extra_roots_file": "ca.crt", "read_json": false,
//    "exchanges": [{"method": "POST", "url": "...", "bearer": "t", "body": {...}}]}
// All exchanges share one client, as the exchanges of one heartbeat do. "body" is written as the
// agent writes request bodies (compact, members in byte order).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/json.hpp"
#include "http_client/http_client.hpp"
#include "http_client/http_client_test_hooks.hpp"

using namespace corvane;

namespace {

http::Request request_of(const json& x) {
  http::Request request;
  const auto method = x.value("method", std::string("GET"));
  request.method = method == "POST" ? http::Method::post : method == "PUT" ? http::Method::put : http::Method::get;
  request.url = x.at("url").get<std::string>();
  if (x.contains("bearer")) request.bearer_token = x.at("bearer").get<std::string>();
  if (x.contains("body")) request.json_body = write_json(x.at("body"));
  return request;
}

json outcome_of(const result<http::Response, http::Error>& answer, bool read_body) {
  json out;
  if (answer) {
    out["ok"] = true;
    out["status"] = answer->status;
    out["url"] = answer->url;
    out["body"] = answer->body;
    out["body_error"] = answer->body_error ? json(*answer->body_error) : json(nullptr);
    if (read_body) {
      auto value = http::read_json_body(*answer);
      if (value) out["json"] = *value;
      else out["json_error"] = value.error();
    }
  } else {
    out["ok"] = false;
    out["kind"] = answer.error().kind == http::Error::Kind::status ? "status" : "transport";
    out["text"] = answer.error().text;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s JSON\n", argv[0]);
    return 2;
  }
  auto plan = read_json(argv[1]);
  if (!plan) {
    std::fprintf(stderr, "bad argument: %s\n", plan.error().message.c_str());
    return 2;
  }
  if (plan->contains("extra_roots_file")) {
    std::ifstream in(plan->at("extra_roots_file").get<std::string>(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    http::set_extra_trusted_roots_for_tests(text.str());
  }
  const auto limit = std::chrono::milliseconds(plan->value("limit_ms", 15000));
  const bool read_body = plan->value("read_json", false);
  http::Client client(limit);
  json outcomes = json::array();
  for (const auto& x : plan->at("exchanges")) {
    const auto request = request_of(x);
    const auto started = std::chrono::steady_clock::now();
    auto answer = client.exchange(request);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    json out = outcome_of(answer, read_body);
    out["ms"] = ms;
    outcomes.push_back(out);
  }
  std::cout << write_json(outcomes) << std::endl;
}
