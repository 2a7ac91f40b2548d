#pragma once
// The agent's runtime with settings that only test builds of the program change, kept out of its
// interface: the shipped agent always runs with the defaults.
#include <chrono>

#include "loopback_cert/loopback_cert.hpp"
#include "main/runtime.hpp"

namespace corvane {

struct AgentOptions {
  std::chrono::milliseconds cert_refresh_period = CERT_REFRESH_PERIOD;
};

// As run_agent, with these settings. Never returns.
[[noreturn]] void run_agent(AgentOptions options);

}  // namespace corvane
