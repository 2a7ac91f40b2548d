// A stand-in for a renderer that misbehaves, for the tests of the bounded process runner. The first
// argument says how; every mode first writes its process id and a newline on standard output.
//   sleep          never ends by itself
//   flood          writes to standard output without end
//   allocate MIB   commits and touches MIB mebibytes; exits 0 when it got them, 3 when it did not
//   stdin          writes how many bytes standard input held, then exits 5
//   hold           runs itself in "sleep" mode through the bounded runner, passing on what it writes
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/process.hpp"
#include "common/windows/text.hpp"
#include "stand_in_text.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  write_all(STD_OUTPUT_HANDLE, std::to_string(GetCurrentProcessId()) + "\n");
  const std::string mode = argv[1];
  if (mode == "sleep") {
    Sleep(INFINITE);
  } else if (mode == "flood") {
    const std::string block(65536, 'x');
    while (write_all(STD_OUTPUT_HANDLE, block)) {
    }
    return 0;
  } else if (mode == "allocate" && argc >= 3) {
    const SIZE_T bytes = static_cast<SIZE_T>(std::strtoull(argv[2], nullptr, 10)) * 1024 * 1024;
    auto* memory = static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (memory == nullptr) return 3;
    for (SIZE_T i = 0; i < bytes; i += 4096) memory[i] = 1;
    return 0;
  } else if (mode == "hold") {
    wchar_t own[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH + 1);
    auto held = corvane::run_bounded_process(corvane::to_utf8(std::wstring_view(own, length)), {"sleep"},
                                             corvane::ProcessLimits{0, std::chrono::seconds(120)},
                                             [](std::string_view piece) { return write_all(STD_OUTPUT_HANDLE, std::string(piece)); });
    return held ? 0 : 4;
  } else if (mode == "stdin") {
    char buffer[4096];
    DWORD got = 0;
    std::size_t total = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
    write_all(STD_OUTPUT_HANDLE, std::to_string(total) + "\n");
    return 5;
  }
  return 2;
}
