#pragma once
// The agent's runtime: the event loops, the listeners and the tray.

namespace corvane {

// Process entry, after the fatal handlers are installed. Never returns.
[[noreturn]] void run_agent();

}  // namespace corvane
