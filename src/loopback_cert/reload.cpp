// The periodic refresh of the cached loopback certificate and its hot reload into the HTTPS listener.
#include <boost/asio/this_coro.hpp>

#include "common/blocking.hpp"
#include "common/console.hpp"
#include "common/schedule.hpp"
#include "loopback_cert/loopback_cert.hpp"

namespace corvane {

namespace fs = std::filesystem;

void apply_refreshed_cert(ReloadableTlsConfig& config, const std::optional<std::pair<fs::path, fs::path>>& paths) {
  if (!paths) return;
  if (auto reloaded = config.reload(paths->first, paths->second); !reloaded) {
    console_err("cert reload failed: " + reloaded.error());
    return;
  }
  console_out("Reloaded refreshed loopback cert.");
}

boost::asio::awaitable<void> cert_reload_loop(ReloadableTlsConfig config, std::chrono::milliseconds period) {
  namespace asio = boost::asio;
  // A refresh that takes long does not push the next one back.
  FixedSchedule schedule(co_await asio::this_coro::executor, period);
  while (co_await schedule.next_tick()) {
    // The download, the new pair's files and the reload from them are all blocking work. The
    // configuration's copies share one, which may be swapped from any thread.
    auto refresh = [config]() mutable {
      apply_refreshed_cert(config, refresh_cert());
      return ok_t{};
    };
    // Named: CO_AWAIT_TEMPORARIES (common/blocking.hpp).
    auto refreshing = run_blocking(BlockingLane::service, std::move(refresh));
    co_await std::move(refreshing);
  }
}

}  // namespace corvane
