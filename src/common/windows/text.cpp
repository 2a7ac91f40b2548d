#include "common/windows/text.hpp"

#include <windows.h>

#include "common/os_error.hpp"

namespace corvane {
namespace {

// HRESULTs with this bit set are NTSTATUS values; their texts live in ntdll.dll's message table.
constexpr std::uint32_t NTSTATUS_BIT = 0x10000000u;

std::optional<std::string> system_message(std::uint32_t hresult) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  DWORD id = hresult;
  if (hresult & NTSTATUS_BIT) {
    module = GetModuleHandleW(L"ntdll.dll");
    if (module == nullptr) return std::nullopt;
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
    id = hresult & ~NTSTATUS_BIT;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(flags, module, id, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return std::nullopt;
  std::string text = to_utf8(std::wstring_view(buffer, length));
  LocalFree(buffer);
  return text;
}

// Both directions in one: `flags` 0 replaces what cannot be converted, WC_ERR_INVALID_CHARS refuses it.
std::optional<std::string> narrow(std::wstring_view utf16, DWORD flags) {
  if (utf16.empty()) return std::string();
  const int size = static_cast<int>(utf16.size());
  const int length = WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

}  // namespace

std::wstring to_utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
  return out;
}

std::string to_utf8(std::wstring_view utf16) { return narrow(utf16, 0).value_or(std::string()); }

std::optional<std::string> to_utf8_strict(std::wstring_view utf16) { return narrow(utf16, WC_ERR_INVALID_CHARS); }

std::string os_error_text(std::uint32_t last_error) {
  // A call can fail without setting a last error (Wine's EndDocPrinter when the scheduler refuses the
  // job); the system's message for 0 would say that all went well.
  if (last_error == ERROR_SUCCESS) return format_os_error(0, "the system gave no reason");
  const std::uint32_t hresult = hresult_from_win32(static_cast<std::int32_t>(last_error));
  return format_os_error(hresult, system_message(hresult));
}

}  // namespace corvane
