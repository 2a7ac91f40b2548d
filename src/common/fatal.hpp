#pragma once
// A broken invariant is fatal: one diagnostic on standard error naming the thread, the source
// location and the message, then the process ends with a non-zero status. Never used for bad input.
#include <exception>
#include <source_location>
#include <string_view>

namespace corvane {

[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// Routes uncaught exceptions (on any thread) to `fatal`. Called once at process start.
void install_fatal_handlers();

// The label this thread is known by in diagnostics, and its name as the OS shows it (Linux keeps at
// most 15 bytes of it). Threads the agent never named are labelled "thread".
void name_current_thread(std::string_view label, bool set_os_name = true);
std::string_view current_thread_label();

// Completion of a spawned task whose failure would be a broken invariant: rethrown on the thread that
// runs the completion (an event loop of the runtime), where it ends the process with a diagnostic.
inline void rethrow_fault(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace corvane
