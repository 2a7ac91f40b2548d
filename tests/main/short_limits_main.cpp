// The agent with client time limits, a connection cap and a lane of local reads small enough for process
// tests to reach in seconds. Built only with the tests; the shipped executable has no way to change them.
#include "common/blocking_test_hooks.hpp"
#include "common/fatal.hpp"
#include "main/client_bounds_test_hooks.hpp"
#include "main/runtime.hpp"

int main() {
  using namespace std::chrono_literals;
  corvane::install_fatal_handlers();
  corvane::name_current_thread("main", false);
  corvane::ClientLimits limits;
  limits.request_head = 2s;
  limits.body_gap = 2s;
  limits.idle = 3s;
  limits.tls_handshake = 2s;
  limits.max_connections = 32;
  corvane::set_client_limits_for_tests(limits);
  auto lanes = corvane::BLOCKING_LANE_CEILINGS;
  lanes[static_cast<std::size_t>(corvane::BlockingLane::local_reads)] = 1;
  corvane::set_blocking_lane_ceilings_for_tests(lanes);
  corvane::run_agent();
}
