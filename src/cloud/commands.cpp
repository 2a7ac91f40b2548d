// Remote print commands: the poll, each command through the local printing path, the result report.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/cloud.hpp"
#include "cloud/shape.hpp"
#include "common/blocking.hpp"
#include "common/text.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

detail::Fault read_command(const json& value, Command& cmd) {
  if (auto f = detail::expect_object(value)) return f;
  if (auto f = detail::read_string(value, "id", cmd.id)) return f;
  if (auto f = detail::read_string(value, "printer", cmd.printer)) return f;
  if (auto f = detail::read_optional_string(value, "format", cmd.format)) return f;
  if (auto f = detail::read_string(value, "data_base64", cmd.data_base64)) return f;
  if (auto f = detail::read_optional_u32(value, "copies", cmd.copies)) return f;
  if (auto f = detail::read_optional_u32(value, "dpi", cmd.dpi)) return f;
  if (auto f = detail::read_optional_string(value, "language", cmd.language)) return f;
  return std::nullopt;
}

}  // namespace

result<std::vector<Command>> read_commands(const json& body) {
  if (auto f = detail::expect_object(body)) return fail(std::move(*f));
  const auto it = body.find("commands");
  if (it == body.end()) return fail("missing field `commands`");
  if (!it->is_array()) return fail("invalid type: " + detail::describe(*it) + ", expected a sequence for field `commands`");
  std::vector<Command> commands;
  commands.reserve(it->size());
  for (const auto& value : *it) {
    Command cmd;
    if (auto f = read_command(value, cmd)) return fail(std::move(*f));
    commands.push_back(std::move(cmd));
  }
  return commands;
}

result<std::vector<Command>> fetch_commands(const Pairing& p, const MakeClient& clients) {
  http::Request request;
  request.method = http::Method::get;
  request.url = server_url() + std::string(COMMANDS_PATH);
  request.bearer_token = p.token;
  auto exchange = clients(POLL_TIME_LIMIT);
  auto answer = exchange(request);
  if (!answer) return fail(std::move(answer).error().text);
  auto body = detail::read_answer(answer.value());
  if (!body) return std::vector<Command>();
  auto commands = read_commands(body.value());
  if (!commands) return std::vector<Command>();
  return std::move(commands).value();
}

json result_report_body(const CommandResult& outcome) {
  if (outcome) return json{{"agent_job_id", outcome.value()}, {"status", "done"}};
  return json{{"error", outcome.error()}, {"status", "failed"}};
}

void report_result(const Pairing& p, std::string_view id, const CommandResult& outcome, const MakeClient& clients) {
  http::Request request;
  request.method = http::Method::post;
  request.url = server_url() + command_result_path(id);
  request.bearer_token = p.token;
  request.json_body = write_json(result_report_body(outcome));
  auto exchange = clients(EXCHANGE_TIME_LIMIT);
  (void)exchange(request);
}

namespace {

// A payload this large is decoded off the event loop, as the local print path reads its large bodies.
constexpr std::size_t DECODE_ON_LOOP_BYTES = 64 * 1024;

// The command's outcome: its job identifier, or why it was not printed.
asio::awaitable<CommandResult> print_command(Command cmd, const CloudLink& link) {
  // Checked before the payload is decoded and before anything reaches the spooler.
  if (auto refused = copies_refusal(cmd.copies, 0)) co_return fail(std::string(*refused));
  result<std::string> data = std::string();
  if (cmd.data_base64.size() < DECODE_ON_LOOP_BYTES) {
    data = decode_base64(cmd.data_base64);
  } else {
    // Named: CO_AWAIT_TEMPORARIES (common/blocking.hpp).
    auto decode = [text = std::move(cmd.data_base64)] { return decode_base64(text); };
    auto decoding = run_blocking(BlockingLane::parsing, std::move(decode));
    auto decoded = co_await std::move(decoding);
    if (!decoded) co_return fail(std::move(decoded).error());
    data = std::move(decoded).value();
  }
  if (!data) co_return fail(std::move(data).error());
  if (auto refused = copies_refusal(cmd.copies, data->size())) co_return fail(std::string(*refused));
  // Only "raw", in any letter case, gives a RAW job; every other format is a document, whose kind the
  // printing path takes from the format or the first bytes, refusing with its message what is neither.
  std::string format = ascii_lower(cmd.format) == "raw" ? "raw" : "document";
  PrintJob job{std::move(cmd.printer), std::move(format), std::move(data).value(), cmd.copies};
  job.document_format = ascii_lower(cmd.format);
  if (auto set = apply_label_settings(job, cmd.dpi, cmd.language); !set) co_return fail(std::move(set).error());
  auto printing = link.submit_print(std::move(job));
  co_return co_await std::move(printing);
}

}  // namespace

asio::awaitable<void> run_command(Command cmd, Pairing p, CloudLink link) {
  std::string id = std::move(cmd.id);
  auto printing = print_command(std::move(cmd), link);
  CommandResult outcome = co_await std::move(printing);
  auto report = [p = std::move(p), id = std::move(id), outcome = std::move(outcome), clients = link.clients] {
    report_result(p, id, outcome, clients);
    return ok_t{};
  };
  (void)co_await run_blocking(BlockingLane::service, std::move(report));
}

asio::awaitable<void> command_loop(CloudLink link, std::chrono::milliseconds unpaired_wait,
                                   std::chrono::milliseconds failed_poll_pause,
                                   std::chrono::milliseconds quiet_poll_spacing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto p = link.load_pairing();
    if (!p) {
      timer.expires_after(unpaired_wait);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // the runtime is shutting down
      continue;
    }
    auto poll = [p = *p, clients = link.clients] { return fetch_commands(p, clients); };
    const auto polled_at = std::chrono::steady_clock::now();
    auto fetched = co_await run_blocking(BlockingLane::service, std::move(poll));
    if (fetched && !fetched->ok()) {
      // Paced on a timer, not on the worker that ran the poll: a service that refuses every poll is
      // asked again no more often than this.
      timer.expires_after(failed_poll_pause);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    if (!fetched || fetched->value().empty()) {
      // An empty batch (a worker that ended without a result gives one too) that came at once.
      timer.expires_at(polled_at + quiet_poll_spacing);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    // One after another: the next command, and the next poll, only after the previous report. The
    // record read above serves the whole batch.
    for (auto& cmd : fetched->value()) {
      auto running = run_command(std::move(cmd), *p, link);
      co_await std::move(running);
    }
  }
}

}  // namespace corvane
