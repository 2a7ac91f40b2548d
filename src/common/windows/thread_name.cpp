#include <windows.h>

#include <string>

#include "common/platform.hpp"
#include "common/windows/text.hpp"

namespace corvane::detail {

void set_system_thread_name(std::string_view label) {
  // Looked up at run time: Windows has it only since 10 version 1607, and an import of it would keep
  // the agent from loading on older systems (some SDKs do not declare it either).
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  FARPROC found = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
  if (found == nullptr) return;
  auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
  const std::wstring wide = to_utf16(label);
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace corvane::detail
