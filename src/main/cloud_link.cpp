#include "main/cloud_link.hpp"

#include <boost/asio/this_coro.hpp>

#include "cloud/cloud.hpp"
#include "common/blocking.hpp"
#include "common/fatal.hpp"
#include "main/body_reader.hpp"
#include "main/submit_print.hpp"
#include "printers/printers.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

asio::awaitable<json> printer_report() {
  auto list = co_await list_printers();
  if (!list) co_return json::array();
  co_return printers_json(list.value());
}

// PairReq: {"code": string}, other members ignored. The error is the data error's text.
result<std::string> read_pair_code(const json& body) {
  if (!body.is_object()) return fail("invalid type: " + std::string(body.type_name()) + ", expected an object");
  const auto it = body.find("code");
  if (it == body.end()) return fail("missing field `code`");
  if (!it->is_string()) return fail("invalid type: " + std::string(it->type_name()) + ", expected a string for field `code`");
  return it->get<std::string>();
}

Response paired_answer(const std::string& workstation_id) {
  return Response::json(200, write_json(json{{"paired", true}, {"workstation_id", workstation_id}}));
}

// A remote command's report carries only the text of a failure.
asio::awaitable<result<std::string>> submit_command_print(PrintJob job) {
  auto printing = submit_print(std::move(job));  // named: CO_AWAIT_TEMPORARIES (common/blocking.hpp)
  auto printed = co_await std::move(printing);
  if (!printed) co_return fail(std::move(printed).error().text);
  co_return std::move(printed).value();
}

CloudLink agent_cloud_link() {
  CloudLink link;
  link.load_pairing = [] { return load_pairing(); };
  link.printers = printer_report;
  link.jobs = [] { return jobs_json(list_jobs()); };
  link.submit_print = submit_command_print;
  link.clients = real_clients();
  return link;
}

}  // namespace

asio::awaitable<void> run_heartbeat_loop() { return heartbeat_loop(agent_cloud_link()); }
asio::awaitable<void> run_command_loop() { return command_loop(agent_cloud_link()); }

asio::awaitable<Response> pair(const Request& req, const std::string&) {
  auto body = read_json_body(req);
  if (!body) co_return std::move(body).error();
  auto code = read_pair_code(body.value());
  if (!code) co_return unfit_body(code.error());

  // Answered only once the exchange and the save are over.
  auto exchange = [code = std::move(code).value()] { return pair_with_code(code); };
  auto paired = co_await run_blocking(BlockingLane::pairing, std::move(exchange));
  if (!paired) co_return Response::error(500, paired.error());
  if (!paired->ok()) co_return Response::error(400, paired->error());
  const Pairing p = std::move(paired).value().value();

  // The service hears from the new workstation at once rather than at the loop's next tick. The
  // heartbeat is a task of its own; the answer does not wait for it. Never destroyed: a heartbeat may
  // still be under way at exit.
  static auto* heartbeats = new PairingHeartbeats(agent_cloud_link());
  heartbeats->start(co_await asio::this_coro::executor, p);
  co_return paired_answer(p.workstation_id);
}

asio::awaitable<Response> pairing_status(const Request&, const std::string&) {
  // A file read, however small the record: it runs with the other local reads, off the event loop.
  auto p = co_await run_blocking_read_only(BlockingLane::local_reads, [] { return load_pairing(); });
  if (!p) co_return Response::error(500, p.error());
  if (!p.value()) co_return Response::json(200, write_json(json{{"paired", false}}));
  co_return paired_answer(p.value()->workstation_id);
}

}  // namespace corvane
