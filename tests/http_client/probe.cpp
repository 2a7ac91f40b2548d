// Makes exchanges with the HTTP client as its argument describes and prints their outcomes, one JSON
// array on standard output. The argument is one JSON object:
//   {"limit_ms": 15000, "extra_roots_file": "ca.crt", "read_json": false,
//    "exchanges": [{"method": "POST", "url": "...", "bearer": "t", "body": {...}}]}
// All exchanges share one client, as the exchanges of one heartbeat do. "body" is written as the
// agent writes request bodies (compact, members in byte order). "library_file" loads that file in
// place of libcurl's.
//
// With "unload_delay_ms", the library's unloading instead, with the first exchange of the plan: one
// made on a thread of its own by a client that then ends, the library watched in /proc/self/maps
// until it is gone while that thread still lives, the thread ended, then the same exchange again by
// a client that is kept past the delay. One JSON object on standard output:
//   {"first": outcome, "loaded_after_first": true, "unloaded_after_ms": 312 or null,
//    "second": outcome, "loaded_while_held": true}
// The process exits with the library loaded and its unloading pending.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "http_client/http_client.hpp"
#include "http_client/testing.hpp"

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

bool curl_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libcurl.so") != std::string::npos) return true;
  return false;
}

json unload_cycle(std::chrono::milliseconds delay, std::chrono::milliseconds limit, const http::ClientOptions& options,
                  const http::Request& request) {
  using clock = std::chrono::steady_clock;
  http::testing::set_unload_delay(delay);
  json out;
  std::mutex mutex;
  std::condition_variable changed;
  bool exchanged = false;
  bool may_end = false;
  clock::time_point released;
  std::thread worker([&] {
    {
      http::Client client(limit, options);
      json first = outcome_of(client.exchange(request), false);
      const bool loaded = curl_mapped();
      std::lock_guard lock(mutex);
      out["first"] = std::move(first);
      out["loaded_after_first"] = loaded;
      released = clock::now();  // before the client, and its hold on the library, ends
    }
    std::unique_lock lock(mutex);
    exchanged = true;
    changed.notify_all();
    changed.wait(lock, [&] { return may_end; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return exchanged; });
  }
  out["unloaded_after_ms"] = nullptr;
  while (clock::now() < released + delay + std::chrono::seconds(10)) {
    if (!curl_mapped()) {
      out["unloaded_after_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - released).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(mutex);
    may_end = true;
    changed.notify_all();
  }
  worker.join();

  static http::Client kept(limit, options);  // lives until the process exits
  out["second"] = outcome_of(kept.exchange(request), false);
  std::this_thread::sleep_for(3 * delay);
  out["loaded_while_held"] = curl_mapped();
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
  http::ClientOptions options;
  if (plan->contains("extra_roots_file")) {
    std::ifstream in(plan->at("extra_roots_file").get<std::string>(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    options.extra_roots_pem = text.str();
  }
  const auto limit = std::chrono::milliseconds(plan->value("limit_ms", 15000));
  const bool read_body = plan->value("read_json", false);
  if (plan->contains("library_file")) http::testing::set_library_file(plan->at("library_file").get<std::string>());
  if (plan->contains("unload_delay_ms")) {
    const auto delay = std::chrono::milliseconds(plan->at("unload_delay_ms").get<int>());
    std::cout << write_json(unload_cycle(delay, limit, options, request_of(plan->at("exchanges").at(0)))) << std::endl;
    return 0;
  }
  http::Client client(limit, options);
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
