#include "main/runtime.hpp"
#include "main/runtime_test_hooks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/blocking.hpp"
#include "common/console.hpp"
#include "common/constants.hpp"
#include "common/env.hpp"
#include "common/fatal.hpp"
#include "loopback_cert/loopback_cert.hpp"
#include "main/cloud_link.hpp"
#include "main/job_watcher.hpp"
#include "main/platform.hpp"
#include "main/port_setting.hpp"
#include "main/routes.hpp"
#include "main/transport.hpp"
#include "tray/tray.hpp"

namespace corvane {

namespace {

void write_https_disabled() {
  console_out("HTTPS disabled: no loopback cert available (offline first run?).");
  console_out("The web app can still reach the agent when served over http.");
}

asio::awaitable<void> agent_main(AgentOptions options) {
  auto ex = co_await asio::this_coro::executor;

  // The TLS layer's provider is selected once for the process; a second call changes nothing.
  init_tls_library();

  const auto port = port_setting("CORVANE_AGENT_PORT", 9110);
  const auto tls_port = port_setting("CORVANE_AGENT_TLS_PORT", 9111);

  auto router = std::make_shared<const Router>(build_router());

  asio::co_spawn(ex, run_heartbeat_loop(), rethrow_fault);
  asio::co_spawn(ex, run_command_loop(), rethrow_fault);
  asio::co_spawn(ex, run_job_watcher(make_system_queue_query()), rethrow_fault);

  console_out("Corvane Print Bridge v" + std::string(AGENT_VERSION));

  auto loaded = co_await run_blocking(BlockingLane::service, [] { return load_tls_files(); });
  if (!loaded.ok()) console_err("loading the TLS files: " + loaded.error());
  std::optional<TlsFiles> tls_files = loaded.ok() ? std::move(loaded).value() : std::nullopt;

  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  auto http_task = spawn_listener(ex, serve_http(tcp::endpoint(loopback, port), router));

  if (!tls_files) {
    write_https_disabled();
    report_not_serving(co_await wait_listener(http_task));
    co_return;
  }
  // Named: CO_AWAIT_TEMPORARIES (common/blocking.hpp).
  auto build_config = [files = *tls_files] { return tls_config_from_pem_files(files.cert_path, files.key_path); };
  auto built = co_await run_blocking(BlockingLane::local_reads, std::move(build_config));
  if (!built.ok() || !built->ok()) {
    console_err("failed to load TLS cert: " + (built.ok() ? built->error() : built.error()));
    write_https_disabled();
    report_not_serving(co_await wait_listener(http_task));
    co_return;
  }
  ReloadableTlsConfig config = std::move(built).value().value();
  console_out("HTTPS on https://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(tls_port) + "  (loopback TLS)");
  if (tls_files->refreshable) asio::co_spawn(ex, cert_reload_loop(config, options.cert_refresh_period), rethrow_fault);
  auto https_task = spawn_listener(ex, serve_https(tcp::endpoint(loopback, tls_port), router, config));

  // Either listener ending ends the server side; the console says nothing more, the tray says why.
  using namespace asio::experimental::awaitable_operators;
  auto http_done = wait_listener(http_task);
  auto https_done = wait_listener(https_task);
  auto first = co_await (std::move(http_done) || std::move(https_done));
  report_not_serving(std::visit([](std::string& error) { return std::move(error); }, first));
}

void run_server_thread(AgentOptions options) {
  name_current_thread("corvane-servers");
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  auto gate = make_runtime_gate();
  // One event loop per worker: a connection lives on one of them, so its work needs no locks and the
  // workers never wake each other. agent_main and the loops run on the first.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> executors;
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < workers; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      executors.push_back(loops.back()->get_executor());
    }
  } catch (const std::exception& e) {
    fatal(std::string("could not build the asynchronous runtime: ") + e.what());
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& loop : loops) work.push_back(asio::make_work_guard(*loop));
  set_connection_executors(executors);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back([loop = loops[i].get(), gate, i] {
        name_current_thread("worker-" + std::to_string(i));
        enter_runtime_gate(gate);
        loop->run();
      });
    }
  } catch (const std::exception& e) {
    fatal(std::string("could not build the asynchronous runtime: ") + e.what());
  }

  std::promise<void> finished;
  asio::co_spawn(*loops.front(), agent_main(options), [&finished](std::exception_ptr e) {
    rethrow_fault(e);
    finished.set_value();
  });
  finished.get_future().wait();

  // Tasks still running are cancelled by destroying the runtime; blocking work under way finishes on its
  // own and finds the gate closed. The first loop goes first: its pending accepts hold sockets of the others.
  close_runtime_gate(*gate);
  work.clear();
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
  set_connection_executors({});
  for (auto& loop : loops) loop.reset();
}

}  // namespace

void run_agent(AgentOptions options) {
  try {
    std::thread(run_server_thread, options).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("spawn server thread: ") + e.what());
  }
  run_tray(port_setting("CORVANE_AGENT_PORT", 9110));  // the tray's console URL names the port in use
}

void run_agent() { run_agent(AgentOptions{}); }

}  // namespace corvane
