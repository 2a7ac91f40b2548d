#pragma once
// Runs a program to its end and captures what it writes. Blocking, with no time limit: asynchronous
// callers run it on the blocking pool. Standard input is the agent's own; standard output and
// standard error are read through pipes, both at once, so a child that fills one of them never
// stalls. Safe to call from several threads at the same time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane {

struct ProcessOutput {
  // The program's exit status. POSIX: a child ended by a signal gives 128 + the signal number.
  int exit_code = 0;
  std::string out;  // the bytes of standard output
  std::string err;  // the bytes of standard error
};

// `program` is found the way the system finds a program named without a path (POSIX: PATH;
// Windows: the CreateProcessW search order). `args` follow the program name. The error is the
// system's description of why the program could not be started.
result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args);

// What a bounded child may take. A zero leaves that bound off.
struct ProcessLimits {
  // Its memory. POSIX: RLIMIT_AS, set in the child before it runs the program. Windows: the job
  // object's process memory limit.
  std::uint64_t memory_bytes = 0;
  // Its wall-clock time from the start; past it the child is killed.
  std::chrono::milliseconds time{0};
};

// The agent keeps at most this much of a bounded child's standard error.
inline constexpr std::size_t BOUNDED_ERROR_BYTES = 64 * 1024;

// Takes each piece of a bounded child's standard output as it arrives; false stops the child (killed).
using OutputSink = std::function<bool(std::string_view)>;

struct BoundedOutput {
  int exit_code = 0;      // as ProcessOutput's; meaningless when `timed_out` or `stopped`
  std::string err;        // the start of standard error, at most BOUNDED_ERROR_BYTES
  bool timed_out = false; // killed at the time limit
  bool stopped = false;   // killed because the sink said so
};

// As run_process, for a program given hostile input: standard input is empty, standard output goes to
// `sink` as it comes (never held whole), and the child is held to `limits`. Returns once the child has
// ended. The error is why it could not be started. Windows: windows/process.cpp, a job object per child
// with its memory limit and kill-on-close.
result<BoundedOutput> run_bounded_process(const std::string& program, const std::vector<std::string>& args,
                                          const ProcessLimits& limits, const OutputSink& sink);

// The Windows command line for `argv` (program first), quoted so that the C runtime's argument
// parser gives back exactly `argv`. Portable so that the quoting is tested everywhere.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace corvane
