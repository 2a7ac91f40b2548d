/*
 * Turns errno values and Win32 codes into texts, and joins an HRESULT with an optional system
 * message into one line.
 */
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "common/os_error.hpp"

namespace corvane {

std::string errno_text(int code) { return std::generic_category().message(code); }

std::uint32_t hresult_from_win32(std::int32_t code) {
  if (code <= 0) return static_cast<std::uint32_t>(code);
  // For example, 5 becomes 0x80070005; only the low 16 bits are kept.
  return (static_cast<std::uint32_t>(code) & 0xFFFFu) | 0x80070000u;
}

std::string format_os_error(std::uint32_t hresult, std::optional<std::string> message) {
  char hex[11];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hresult));
  if (message) {
    auto end = message->find_last_not_of(" \t\n\v\f\r");
    // A message of only white space ends up empty and is then shown as the bare code.
    message->erase(end == std::string::npos ? 0 : end + 1);
  }
  if (!message || message->empty()) return hex;
  return *message + " (" + hex + ")";
}

}  // namespace corvane
