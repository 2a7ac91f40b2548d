// A stand-in for powershell.exe: it answers with canned standard output, standard error and exit code
// from the folder named by CORVANE_STAND_IN_DIR (stdout.bin, stderr.bin, code.txt) and records the
// arguments the C runtime gave it into args.bin, each as UTF-8 followed by a NUL. A command that
// contains the name (without .bin) of a file in the folder's by-command subfolder is answered with
// that file instead, with exit code 0 (the first such name in sorted order). With
// CORVANE_STAND_IN_PROBE_HANDLE set to a handle value (decimal), it answers instead whether that
// handle is open in this process: "open" or "closed".
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "stand_in_text.hpp"

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t dir[4096];
  const DWORD got = GetEnvironmentVariableW(L"CORVANE_STAND_IN_DIR", dir, 4096);
  if (got == 0 || got >= 4096) {
    write_all(STD_ERROR_HANDLE, "stand-in powershell: CORVANE_STAND_IN_DIR is not set\n");
    return 99;
  }
  const std::filesystem::path base(dir);

  wchar_t probe[32];
  const DWORD probe_length = GetEnvironmentVariableW(L"CORVANE_STAND_IN_PROBE_HANDLE", probe, 32);
  if (probe_length > 0 && probe_length < 32) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(probe, nullptr, 10));
    DWORD flags = 0;
    const bool open = GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE;
    return write_all(STD_OUTPUT_HANDLE, open ? "open" : "closed") ? 0 : 98;
  }

  std::string args;
  for (int i = 1; i < argc; ++i) args += utf8(argv[i]) + '\0';
  std::ofstream(base / L"args.bin", std::ios::binary) << args;

  const std::string command = argc > 1 ? utf8(argv[argc - 1]) : std::string();
  std::error_code listing;
  std::vector<std::filesystem::path> answers;
  for (const auto& entry : std::filesystem::directory_iterator(base / L"by-command", listing)) answers.push_back(entry.path());
  std::sort(answers.begin(), answers.end());
  for (const auto& answer : answers) {
    if (answer.extension() != L".bin" || command.find(utf8(answer.stem().wstring().c_str())) == std::string::npos) continue;
    return write_all(STD_OUTPUT_HANDLE, slurp(answer)) ? 0 : 98;
  }

  if (!write_all(STD_OUTPUT_HANDLE, slurp(base / L"stdout.bin"))) return 98;
  if (!write_all(STD_ERROR_HANDLE, slurp(base / L"stderr.bin"))) return 97;
  return std::atoi(slurp(base / L"code.txt").c_str());
}
