#pragma once
// Text at the Win32 boundary, for all of the agent's Windows code (Windows only): the agent works in
// UTF-8, Windows takes and gives UTF-16, and a failed Win32 call is told by one text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring to_utf16(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view utf16);

// UTF-16 to UTF-8, or nothing when the text holds unpaired surrogates (it is not Unicode).
std::optional<std::string> to_utf8_strict(std::wstring_view utf16);

// The text for a last-error value (GetLastError): the system's message, a blank and the HRESULT in
// parentheses ("... (0x80070709)"), or the HRESULT alone when the system has no message for it; for 0
// (a failed call that set no last error) "the system gave no reason (0x00000000)".
// Read the last error at once after the failed call: nearly any call may overwrite it.
std::string os_error_text(std::uint32_t last_error);

}  // namespace corvane
