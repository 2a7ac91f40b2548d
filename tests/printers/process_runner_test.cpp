// The process runner against real child processes (the shell and a few standard programs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/process.hpp"

namespace corvane {
namespace {

// Runs a script through sh -c, so each case can use redirection, exit and kill without a helper
// program of its own.
result<ProcessOutput> shell(const std::string& script) { return run_process("sh", {"-c", script}); }

TEST(ProcessRunner, GivesExitCodeAndBothOutputsByteForByte) {
  struct Case {
    std::string script;
    int exit_code;
    std::string out;
    std::string err;
  };
  // The second expected output is built with an explicit length of 4 because it holds a NUL byte,
  // where the const char* constructor would stop. In the last case the shell sends itself signal
  // 15, and the runner must report it as 128 + 15 = 143, the way a shell reports such a child.
  const Case cases[] = {
      {"exit 0", 0, "", ""},
      {"printf 'a\\000b\\377'; printf 'oops\\r\\n' >&2; exit 3", 3, std::string("a\0b\xff", 4), "oops\r\n"},
      {"printf 'only err' >&2; exit 255", 255, "", "only err"},
      {"kill -TERM $$", 128 + 15, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = shell(c.script);
    // A failed start ends the whole test here, because the later checks would read a result that
    // has no value.
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
  }
}

TEST(ProcessRunner, PassesArgumentsUnchanged) {
  // The "sh" argument becomes $0, so "$@" expands to the four after it, each printed with a '|'
  // after it. The empty argument gives "||", and the dollar, braces, quotes and backslash must
  // arrive unexpanded.
  const std::vector<std::string> args{"-c", "printf '%s|' \"$@\"", "sh", "two words", "", "$_.Name { }", "\"q\"\\"};
  auto run = run_process("sh", args);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "two words||$_.Name { }|\"q\"\\|");
}

// A child that fills the standard error pipe before it writes anything to standard output stalls
// for ever unless both pipes are read at the same time.
TEST(ProcessRunner, ReadsBothPipesAtOnce) {
  // The child writes 1048576 bytes to standard error, then 1048577 to standard output, then 3 more
  // to standard error, so err must hold 1048576 + 3 = 1048579. Each burst is far larger than a
  // pipe's usual buffer.
  auto run = shell("head -c 1048576 /dev/zero >&2; head -c 1048577 /dev/zero; head -c 3 /dev/zero >&2");
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out.size(), 1048577u);
  EXPECT_EQ(run->err.size(), 1048579u);
}

TEST(ProcessRunner, StartFailureIsTheSystemsDescription) {
  // The process id in the directory name keeps test runs that happen at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("corvane-process-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto not_executable = dir / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // The file has a script header but only owner read and write permission, so starting it must
  // fail on permission rather than on a missing file.
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The error must be exactly the system's text for each failure, with nothing added round it.
  const std::pair<std::string, std::string> cases[] = {
      {"corvane-no-such-program", "No such file or directory"},
      {not_executable.string(), "Permission denied"},
  };
  for (const auto& [program, description] : cases) {
    auto run = run_process(program, {});
    ASSERT_FALSE(run.ok()) << program;
    EXPECT_EQ(run.error(), description) << program;
  }
  std::filesystem::remove_all(dir);
}

// Each child lists its descriptors. The pipes of one run must reach no child but its own: not the
// read ends of its own pipes, and not the pipes of runs started at the same time by other threads.
TEST(ProcessRunner, PipesReachOnlyTheirOwnChildAndStdinIsInherited) {
  const std::string list_fds = R"sh(for f in /proc/$$/fd/*; do echo "${f##*/} $(readlink $f)"; done)sh";
  std::vector<std::string> listings(32);
  std::vector<std::thread> threads;
  // The 8 threads share the 32 runs: thread t takes indices t, t+8, t+16 and so on. Each slot is
  // written by one thread only, so no lock is needed before the join.
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < listings.size(); i += 8) {
        auto run = shell(list_fds);
        // A failure is kept as text, so the parse below finds no descriptors and the assertion
        // prints the message.
        listings[i] = run.ok() ? run->out : "failed: " + run.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  char own_stdin[4096] = {};
  // readlink does not add a terminating NUL. The buffer is zeroed and one byte is held back, so
  // the result is always a terminated string.
  ASSERT_GT(::readlink("/proc/self/fd/0", own_stdin, sizeof own_stdin - 1), 0);

  std::vector<std::map<int, std::string>> children;
  std::set<std::string> captured_pipes;  // what each child had as standard output and error
  for (const auto& listing : listings) {
    std::map<int, std::string> fds;
    std::istringstream lines(listing);
    int fd = 0;
    std::string target;
    while (lines >> fd >> target) fds[fd] = target;
    ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << listing;
    EXPECT_EQ(fds[0], own_stdin);
    EXPECT_TRUE(fds[1].starts_with("pipe:")) << listing;
    EXPECT_TRUE(fds[2].starts_with("pipe:")) << listing;
    EXPECT_NE(fds[1], fds[2]);
    captured_pipes.insert(fds[1]);
    captured_pipes.insert(fds[2]);
    children.push_back(std::move(fds));
  }
  // 32 runs with two distinct pipes each make 64 entries only if no two runs were given the same
  // pipe.
  EXPECT_EQ(captured_pipes.size(), 2 * listings.size());
  for (const auto& fds : children) {
    for (const auto& [fd, target] : fds) {
      // Descriptors 0 to 2 were checked above. Any higher one that points at a captured pipe is a
      // pipe end that reached a child it was not made for.
      if (fd <= 2) continue;
      EXPECT_EQ(captured_pipes.count(target), 0u) << "descriptor " << fd << " is " << target;
    }
  }
}

// The bounded runner: each bound ends the child, and what the agent keeps of it stays small.
TEST(BoundedProcess, EachBoundEndsTheChild) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name, script;
    ProcessLimits limits;
    std::size_t stop_after;  // the sink refuses once it has had this many bytes (0: never)
    bool timed_out, stopped;
    int exit_code;  // -1: any failure
  };
  ProcessLimits timed;
  timed.time = 300ms;
  ProcessLimits small_memory;
  small_memory.memory_bytes = 64ull * 1024 * 1024;
  // The second case closes its outputs and sleeps, so the end of the pipes cannot end the wait and
  // only the time bound stops it. The third refuses output after 1 << 20 = 1048576 bytes of
  // endless `yes`. The fourth builds 100000000 bytes in a shell variable under a 64 MiB limit.
  const Case cases[] = {
      {"runs past its time", "sleep 20", timed, 0, true, false, 0},
      {"closes its output and runs on", "exec >&- 2>&-; sleep 20", timed, 0, true, false, 0},
      {"the sink has had enough", "yes", {}, 1 << 20, false, true, 0},
      {"asks for more memory than it may", "x=$(head -c 100000000 /dev/zero | tr '\\0' a); echo $x", small_memory, 0,
       false, false, -1},
      {"ends within its bounds", "printf abc; exit 3", timed, 0, false, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t got = 0;
    const auto started = std::chrono::steady_clock::now();
    auto run = run_bounded_process("sh", {"-c", c.script}, c.limits, [&](std::string_view piece) {
      got += piece.size();
      // Returns false once got reaches stop_after, and a stop_after of 0 accepts every piece.
      return c.stop_after == 0 || got < c.stop_after;
    });
    ASSERT_TRUE(run.ok()) << run.error();
    // Ten seconds is well under the 20 of sleep, so a child that was not ended fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(run->timed_out, c.timed_out);
    EXPECT_EQ(run->stopped, c.stopped);
    // An exit code is compared only for a run that ended by itself. For a case marked -1, any
    // nonzero code passes.
    if (c.exit_code < 0) {
      EXPECT_NE(run->exit_code, 0);
    } else if (!c.timed_out && !c.stopped) {
      EXPECT_EQ(run->exit_code, c.exit_code);
    }
  }
}

TEST(BoundedProcess, KeepsOnlyTheStartOfStandardErrorAndStreamsStandardOutput) {
  std::string out;
  auto run = run_bounded_process("sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 3000000 /dev/zero"}, {},
                                 [&](std::string_view piece) {
                                   out.append(piece);
                                   return true;
                                 });
  ASSERT_TRUE(run.ok()) << run.error();
  // 1000000 bytes go to standard error but only the first BOUNDED_ERROR_BYTES are kept, while all
  // 3000000 bytes of standard output must reach the sink.
  EXPECT_EQ(run->err.size(), BOUNDED_ERROR_BYTES);
  EXPECT_EQ(out.size(), 3000000u);
  auto missing = run_bounded_process("corvane-no-such-program", {}, {}, [](std::string_view) { return true; });
  EXPECT_FALSE(missing.ok());
}

TEST(WindowsCommandLine, QuotesSoTheRuntimeParsesTheSameArguments) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"powershell", "-NoProfile"}, "powershell -NoProfile"},
      {{"powershell", "-Command", "@(Get-Printer | ForEach-Object { $_.Name }).Count"},
       "powershell -Command \"@(Get-Printer | ForEach-Object { $_.Name }).Count\""},
      {{"p", ""}, "p \"\""},
      {{"p", "a\"b"}, "p \"a\\\"b\""},
      {{"p", "a\\b"}, "p a\\b"},
      {{"p", "a b\\"}, "p \"a b\\\\\""},
      {{"p", "a\\\\\"b c"}, "p \"a\\\\\\\\\\\"b c\""},
      {{"p", "tab\there"}, "p \"tab\there\""},
      {{"p", "x\\\\"}, "p x\\\\"},
      {{"C:\\Program Files\\x.exe", "a"}, "\"C:\\Program Files\\x.exe\" a"},
  };
  for (const auto& [argv, line] : cases) EXPECT_EQ(windows_command_line(argv), line);
}

}  // namespace
}  // namespace corvane
