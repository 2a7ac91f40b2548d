#pragma once
// Text conversion for the stand-in programs, which are built on their own, without the agent's
// libraries.
#include <windows.h>

#include <cstddef>
#include <string>

// UTF-16 with its terminating NUL as UTF-8, or "" when it cannot be converted.
inline std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the NUL
  return out;
}
