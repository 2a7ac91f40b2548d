#include "tray/tray.hpp"

#include <chrono>
#include <thread>

namespace corvane {

// Headless: no icon yet, the main thread just keeps the process alive.
void run_tray() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace corvane
