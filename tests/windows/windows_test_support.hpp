#pragma once
// Helpers for the tests of the Windows layer, which run under Windows or under Wine.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::test {

// Wine's ntdll exports this; Windows' does not.
inline bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::optional<std::wstring> get_env(const wchar_t* name) {
  const DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring value(need, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), need));
  return value;
}

// Sets (or with nullptr removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name), old_(get_env(name)) {
    SetEnvironmentVariableW(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// A new empty folder under the user's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    for (unsigned n = GetTickCount() ^ GetCurrentProcessId();; ++n) {
      path_ = std::filesystem::path(temp) / (L"corvane-test-" + std::to_wstring(n));
      if (CreateDirectoryW(path_.c_str(), nullptr)) break;
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder of the running test program.
inline std::filesystem::path program_folder() {
  wchar_t name[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH + 1);
  return std::filesystem::path(std::wstring(name, n)).parent_path();
}

}  // namespace corvane::test
