#pragma once
// The notification-area icon and its menu. Runs on the main thread and never returns.

namespace corvane {

[[noreturn]] void run_tray();

}  // namespace corvane
