#pragma once
// Text conversion and output for the stand-in programs, which are built on their own, without the
// agent's libraries.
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

// Writes all of `bytes` to the standard handle `which` (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE).
inline bool write_all(DWORD which, const std::string& bytes) {
  HANDLE out = GetStdHandle(which);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr)) return false;
    done += wrote;
  }
  return true;
}
