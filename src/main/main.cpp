#include "common/fatal.hpp"
#include "main/agent.hpp"

int main() {
  corvane::install_fatal_handlers();
  corvane::name_current_thread("main", false);
  corvane::run_agent();
}
