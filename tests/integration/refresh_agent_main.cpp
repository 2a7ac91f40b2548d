// The agent as shipped, but with the certificate refresh period given in milliseconds as the only
// argument, so that tests see the refresh loop at work without waiting twelve hours. Built for tests
// only; the program itself has no way to change the period.
#include <chrono>
#include <cstdlib>
#include <cstdio>

#include "common/fatal.hpp"
#include "main/runtime_test_hooks.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::atol(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: %s REFRESH_PERIOD_MS\n", argv[0]);
    return 2;
  }
  corvane::install_fatal_handlers();
  corvane::name_current_thread("main", false);
  corvane::run_agent({.cert_refresh_period = std::chrono::milliseconds(std::atol(argv[1]))});
}
