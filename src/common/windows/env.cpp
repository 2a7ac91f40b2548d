#include "common/env.hpp"

#include <windows.h>

#include "common/text.hpp"
#include "common/windows/text.hpp"

namespace corvane {

std::optional<std::string> env_setting(const char* name) {
  // The wide environment is the real one on Windows; unpaired surrogates make it "not Unicode".
  const std::wstring wname = to_utf16(name);
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring w(need, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), w.data(), need);
  w.resize(got);
  return to_utf8_strict(w);
}

}  // namespace corvane
