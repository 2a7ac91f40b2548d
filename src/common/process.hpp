#pragma once
// Runs a program to its end and captures what it writes. Blocking, with no time limit: asynchronous
// callers run it on the blocking pool. Standard input is the agent's own; standard output and
// standard error are read through pipes, both at once, so a child that fills one of them never
// stalls. Safe to call from several threads at the same time.
#include <string>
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

// The Windows command line for `argv` (program first), quoted so that the C runtime's argument
// parser gives back exactly `argv`. Portable so that the quoting is tested everywhere.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace corvane
