#include "common/env.hpp"
#include "common/text.hpp"

#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane {

std::optional<std::string> env_setting(const char* name) {
#ifdef _WIN32
  // The wide environment is the real one on Windows; unpaired surrogates make it "not Unicode".
  std::wstring wname;
  for (const char* p = name; *p; ++p) wname.push_back(static_cast<wchar_t>(*p));
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring w(need, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), w.data(), need);
  w.resize(got);
  int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                  nullptr, nullptr);
  if (bytes <= 0 && !w.empty()) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), out.data(), bytes, nullptr,
                      nullptr);
  return out;
#else
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
#endif
}

}  // namespace corvane
