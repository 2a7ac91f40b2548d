// The bounded process runner on Windows: a job object holds the child to its memory and time, and the
// child is gone when the runner returns, whichever way it ended. The child is a stand-in renderer that
// misbehaves on request (stand_in_renderer.cpp), built beside these tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/process.hpp"
#include "common/windows/text.hpp"
#include "windows_test_support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::string stand_in() { return to_utf8((test::program_folder() / L"stand_in_renderer.exe").wstring()); }

// What a run gave: the runner's answer, the child's first line (its process id) and what followed.
struct Run {
  result<BoundedOutput> output;
  DWORD pid = 0;
  std::string rest;
  std::chrono::steady_clock::duration took{};
};

Run run(const std::vector<std::string>& args, const ProcessLimits& limits, std::size_t stop_after = 0) {
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  auto output = run_bounded_process(stand_in(), args, limits, [&](std::string_view piece) {
    out.append(piece);
    return stop_after == 0 || out.size() < stop_after;
  });
  Run answer{std::move(output), 0, {}, {}};
  answer.took = std::chrono::steady_clock::now() - start;
  const auto newline = out.find('\n');
  if (newline != std::string::npos) {
    answer.pid = static_cast<DWORD>(std::stoul(out.substr(0, newline)));
    answer.rest = out.substr(newline + 1);
  }
  return answer;
}

// Whether a process of that id still runs (an id is not reused while a handle to it is open, and
// the runner has closed its own).
bool still_running(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

TEST(BoundedProcess, GivesTheOutputAndExitCodeWithAnEmptyStandardInput) {
  const auto got = run({"stdin"}, ProcessLimits{256ull << 20, 30s});
  ASSERT_TRUE(got.output) << got.output.error();
  EXPECT_EQ(got.output->exit_code, 5);
  EXPECT_FALSE(got.output->timed_out);
  EXPECT_FALSE(got.output->stopped);
  EXPECT_NE(got.pid, 0u);
  EXPECT_EQ(got.rest, "0\n");
}

TEST(BoundedProcess, TheTimeLimitEndsAChildThatNeverEnds) {
  const auto got = run({"sleep"}, ProcessLimits{0, 2s});
  ASSERT_TRUE(got.output) << got.output.error();
  EXPECT_TRUE(got.output->timed_out);
  EXPECT_GE(got.took, 2s);
  EXPECT_LT(got.took, 20s);
  ASSERT_NE(got.pid, 0u);
  EXPECT_FALSE(still_running(got.pid));
}

TEST(BoundedProcess, ASinkThatStopsEndsAChildThatWritesWithoutEnd) {
  const auto got = run({"flood"}, ProcessLimits{0, 30s}, 4 << 20);
  ASSERT_TRUE(got.output) << got.output.error();
  EXPECT_TRUE(got.output->stopped);
  EXPECT_FALSE(got.output->timed_out);
  EXPECT_LT(got.took, 20s);
  ASSERT_NE(got.pid, 0u);
  EXPECT_FALSE(still_running(got.pid));
}

TEST(BoundedProcess, TheMemoryLimitHoldsTheChild) {
  if (test::running_under_wine()) {
    GTEST_SKIP() << "under Wine a job's memory limit is taken but not enforced";
  }
  const ProcessLimits limits{256ull << 20, 30s};
  const auto small = run({"allocate", "64"}, limits);
  ASSERT_TRUE(small.output) << small.output.error();
  EXPECT_EQ(small.output->exit_code, 0) << "the control: an allocation well under the limit";
  const auto large = run({"allocate", "512"}, limits);
  ASSERT_TRUE(large.output) << large.output.error();
  EXPECT_EQ(large.output->exit_code, 3);
}

// The child is in a job that ends with the last handle to it: when the agent itself is ended, its
// renderer goes with it. The process ended here is a stand-in that holds a child through the runner.
TEST(BoundedProcess, AChildEndsWithTheProcessThatRanIt) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  std::wstring line = L"\"" + (test::program_folder() / L"stand_in_renderer.exe").wstring() + L"\" hold";
  PROCESS_INFORMATION holder{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &holder);
  CloseHandle(write_end);
  ASSERT_TRUE(started);
  CloseHandle(holder.hThread);
  // Two lines: the holder's process id, then its child's.
  std::string got;
  char c = 0;
  DWORD n = 0;
  while (std::count(got.begin(), got.end(), '\n') < 2 && ReadFile(read_end, &c, 1, &n, nullptr) && n == 1) got += c;
  const auto newline = got.find('\n');
  ASSERT_NE(newline, std::string::npos) << got;
  const auto child = static_cast<DWORD>(std::stoul(got.substr(newline + 1)));
  ASSERT_TRUE(still_running(child));

  TerminateProcess(holder.hProcess, 1);
  WaitForSingleObject(holder.hProcess, 10000);
  CloseHandle(holder.hProcess);
  for (int i = 0; i < 100 && still_running(child); ++i) Sleep(100);
  EXPECT_FALSE(still_running(child));
  CloseHandle(read_end);
}

TEST(BoundedProcess, AProgramThatIsNotThereIsAnError) {
  auto got = run_bounded_process(to_utf8((test::program_folder() / L"no-such-renderer.exe").wstring()), {},
                                 ProcessLimits{0, 5s}, [](std::string_view) { return true; });
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace corvane
