#pragma once
// Text at the Win32 boundary: the agent works in UTF-8, Windows takes and gives UTF-16.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// The text for a last-error value: the system's message with the HRESULT in parentheses,
// or the HRESULT alone when the system has no message for it.
std::string os_error_text(std::uint32_t last_error);

}  // namespace corvane
