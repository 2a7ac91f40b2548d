// The heartbeat: the identity, the printer report and the job report, every 45 seconds while paired.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>
#include <optional>

#include "cloud/cloud.hpp"
#include "common/blocking.hpp"
#include "common/fatal.hpp"
#include "common/schedule.hpp"

namespace corvane {

namespace asio = boost::asio;

void post_reports(const Pairing& p, const json& printers, const json& events, const MakeClient& clients) {
  const std::string base = server_url();
  auto exchange = clients(EXCHANGE_TIME_LIMIT);
  const auto send = [&](http::Method method, std::string_view path, const json& body) {
    http::Request request;
    request.method = method;
    request.url = base + std::string(path);
    request.bearer_token = p.token;
    request.json_body = write_json(body);
    // The outcome is dropped: a failed report changes nothing, and the next one goes out regardless.
    (void)exchange(request);
  };
  send(http::Method::post, HEARTBEAT_PATH, agent_identity());
  send(http::Method::put, PRINTERS_PATH, json{{"printers", printers}});
  send(http::Method::post, JOBS_PATH, json{{"events", events}});
}

asio::awaitable<void> send_heartbeat(Pairing p, CloudLink link) {
  json printers = co_await link.printers();
  json events = link.jobs();
  auto post = [p = std::move(p), printers = std::move(printers), events = std::move(events), clients = link.clients] {
    post_reports(p, printers, events, clients);
    return ok_t{};
  };
  // Whatever it gives, a worker that ended without a result included, is dropped.
  (void)co_await run_blocking(BlockingLane::service, std::move(post));
}

struct PairingHeartbeats::State {
  explicit State(CloudLink l) : link(std::move(l)) {}
  CloudLink link;
  std::mutex mutex;
  bool running = false;
  std::optional<Pairing> waiting;
};

namespace {

asio::awaitable<void> beat_until_none_waits(std::shared_ptr<PairingHeartbeats::State> state, Pairing p) {
  for (;;) {
    auto beat = send_heartbeat(std::move(p), state->link);
    co_await std::move(beat);
    std::lock_guard lock(state->mutex);
    if (!state->waiting) {
      state->running = false;
      co_return;
    }
    p = std::move(*state->waiting);
    state->waiting.reset();
  }
}

}  // namespace

PairingHeartbeats::PairingHeartbeats(CloudLink link) : state_(std::make_shared<State>(std::move(link))) {}

void PairingHeartbeats::start(const asio::any_io_executor& ex, Pairing p) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) {
      state_->waiting = std::move(p);
      return;
    }
    state_->running = true;
  }
  asio::co_spawn(ex, beat_until_none_waits(state_, std::move(p)), rethrow_fault);
}

asio::awaitable<void> heartbeat_loop(CloudLink link, std::chrono::milliseconds period) {
  // A tick that fell due while a heartbeat ran is delivered at once.
  FixedSchedule schedule(co_await asio::this_coro::executor, period);
  while (co_await schedule.next_tick()) {
    auto p = link.load_pairing();
    if (!p) continue;
    // Named: CO_AWAIT_TEMPORARIES (common/blocking.hpp).
    auto beat = send_heartbeat(std::move(*p), link);
    co_await std::move(beat);
  }
}

}  // namespace corvane
