// The process runner and PowerShell discovery on Windows, with a stand-in powershell.exe (built with
// these tests, in a folder of its own) first on the search path: arguments through the Windows
// command line, both outputs through pipes, the exit code, and the failure to start.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/windows/text.hpp"
#include "printers/discovery.hpp"
#include "windows_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::wstring system_folders() {
  wchar_t system[MAX_PATH + 1];
  wchar_t windows[MAX_PATH + 1];
  GetSystemDirectoryW(system, MAX_PATH + 1);
  GetWindowsDirectoryW(windows, MAX_PATH + 1);
  return std::wstring(system) + L";" + windows;
}

// The search path holds the system folders only, where no powershell.exe lives (Windows keeps it
// in a folder of its own, as does Wine), with the stand-in's folder first when it is put on.
class PowerShellStandIn : public ::testing::Test {
 protected:
  void SetUp() override { answer("", "", 0); }

  void put_stand_in_on_path(bool on) {
    path_.reset();
    const std::wstring path = on ? (test::program_folder() / L"stand-in").wstring() + L";" + system_folders()
                                 : system_folders();
    path_.emplace(L"PATH", path.c_str());
  }

  void answer(const std::string& out, const std::string& err, int code) {
    write(L"stdout.bin", out);
    write(L"stderr.bin", err);
    write(L"code.txt", std::to_string(code));
  }

  std::vector<std::string> received_args() {
    std::ifstream in(answers_.path() / L"args.bin", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(all.substr(start, end - start));
    }
    return args;
  }

 private:
  void write(const wchar_t* name, const std::string& bytes) {
    std::ofstream(answers_.path() / name, std::ios::binary | std::ios::trunc) << bytes;
  }

  test::TempFolder answers_;
  test::ScopedEnv answers_env_{L"CORVANE_STAND_IN_DIR", answers_.path().c_str()};
  std::optional<test::ScopedEnv> path_;
};

TEST_F(PowerShellStandIn, RunPowerShellPassesItsFourArgumentsIntact) {
  put_stand_in_on_path(true);
  for (std::string_view command : {POWERSHELL_PRINTERS_COMMAND, POWERSHELL_QUEUED_JOBS_COMMAND}) {
    auto run = run_powershell_blocking(std::string(command));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(received_args(),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", std::string(command)}));
  }
}

// The quoting of the command line, read back by the C runtime's parser of the child.
TEST_F(PowerShellStandIn, ArgumentsSurviveTheWindowsCommandLine) {
  put_stand_in_on_path(true);
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "tab\there",
      "quote\"inside",
      "\"",
      "trailing backslash\\",
      "C:\\Program Files\\Corvane\\",
      "back\\\\slashes\\\\\"then quote",
      "\\\\server\\share",
      "%PATH% & | < > ^",
      "\xC3\xA9tiquette \xE2\x9C\x93",
  };
  auto run = run_process("powershell", args);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(received_args(), args);
}

TEST_F(PowerShellStandIn, CapturesBothOutputsByteForByteAndTheExitCode) {
  put_stand_in_on_path(true);
  std::string big_out(1 << 20, '\0');
  std::string big_err(1 << 20, '\0');
  for (std::size_t i = 0; i < big_out.size(); ++i) {
    big_out[i] = static_cast<char>(i * 7);
    big_err[i] = static_cast<char>(i * 13 + 1);
  }
  struct Case {
    std::string out;
    std::string err;
    int code;
  } cases[] = {
      {"", "", 0},
      {std::string("a\0b\xFF\r\n", 6), "oops\r\n", 3},
      {"", "only standard error", 255},
      // Both pipes far beyond their buffers: the runner must read them at the same time.
      {big_out, big_err, 1},
  };
  for (const auto& c : cases) {
    answer(c.out, c.err, c.code);
    auto run = run_powershell_blocking("Get-Anything");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, c.code);
    EXPECT_TRUE(run->out == c.out) << "standard output of " << run->out.size() << " bytes, expected "
                                   << c.out.size();
    EXPECT_TRUE(run->err == c.err) << "standard error of " << run->err.size() << " bytes, expected "
                                   << c.err.size();
  }
}

TEST_F(PowerShellStandIn, RunsFromSeveralThreadsAtOnce) {
  put_stand_in_on_path(true);
  const std::string out(200000, 'o');
  const std::string err(100000, 'e');
  answer(out, err, 7);
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto run = run_process("powershell", {"-Command", "x"});
        if (!run) {
          failures[t] = run.error();
        } else if (run->exit_code != 7 || run->out != out || run->err != err) {
          failures[t] = "wrong output in run " + std::to_string(i);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST_F(PowerShellStandIn, PrinterListAndQueuedCountComeFromItsAnswers) {
  put_stand_in_on_path(true);
  answer(R"({"Name":"ZDesigner ZD420-203dpi ZPL","Default":true,"WorkOffline":false,"PrinterState":0,"PortName":"USB001"})"
         "\r\n",
         "", 0);
  auto printers = printers_from_powershell_output(run_powershell_blocking(std::string(POWERSHELL_PRINTERS_COMMAND)));
  ASSERT_TRUE(printers) << printers.error();
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ(write_json(printer_json(printers->front())),
            R"({"connection":"usb","is_default":true,"is_label_printer":true,"name":"ZDesigner ZD420-203dpi ZPL","state":"idle"})");

  answer("", "Get-CimInstance : Access denied.\r\n", 1);
  printers = printers_from_powershell_output(run_powershell_blocking(std::string(POWERSHELL_PRINTERS_COMMAND)));
  ASSERT_FALSE(printers);
  EXPECT_EQ(printers.error(), "powershell failed: Get-CimInstance : Access denied.");

  answer("3\r\n", "", 0);
  EXPECT_EQ(queued_count_from_output(run_powershell_blocking(std::string(POWERSHELL_QUEUED_JOBS_COMMAND))), 3u);
}

// A child gets its three standard handles and nothing else, however inheritable the agent's other
// handles are (Winsock's sockets are, from their creation). The stand-in reports whether a handle value
// of ours is open in it.
TEST_F(PowerShellStandIn, ChildInheritsOnlyItsStandardHandles) {
  put_stand_in_on_path(true);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const auto file_path = (test::program_folder() / L"inheritable.tmp").wstring();
  HANDLE file = CreateFileW(file_path.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  for (HANDLE ours : {event, file}) {
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(ours, &flags));
    ASSERT_TRUE(flags & HANDLE_FLAG_INHERIT);
    const auto value = std::to_wstring(reinterpret_cast<std::uintptr_t>(ours));
    test::ScopedEnv probe(L"CORVANE_STAND_IN_PROBE_HANDLE", value.c_str());
    auto run = run_process("powershell", {"-Command", "probe"});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->out, "closed") << "handle " << reinterpret_cast<std::uintptr_t>(ours);
  }
  CloseHandle(event);
  CloseHandle(file);
}

TEST_F(PowerShellStandIn, WithoutPowerShellTheStartFailureIsTheSystemsDescription) {
  put_stand_in_on_path(false);
  auto run = run_powershell_blocking(std::string(POWERSHELL_PRINTERS_COMMAND));
  ASSERT_FALSE(run);
  auto printers = printers_from_powershell_output(run);
  ASSERT_FALSE(printers);
  const std::string& text = printers.error();
  EXPECT_TRUE(text.starts_with("failed to run powershell: ")) << text;
  // ERROR_FILE_NOT_FOUND as an HRESULT, after the system's message for it: the spooler's form.
  EXPECT_TRUE(text.ends_with(" (0x80070002)")) << text;
  EXPECT_GT(text.size(), std::string("failed to run powershell:  (0x80070002)").size()) << text;
  EXPECT_EQ(queued_count_from_output(run_powershell_blocking(std::string(POWERSHELL_QUEUED_JOBS_COMMAND))), 0u);
}

}  // namespace
}  // namespace corvane
