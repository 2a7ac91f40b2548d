#pragma once
// System error texts. Windows ones are in portable code so that they are tested on every platform;
// the Windows side (common/windows/text.hpp) adds the system's message.
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// The C library's text for an errno value.
std::string errno_text(int code);

// HRESULT_FROM_WIN32: a positive value v becomes 0x80070000 | (v & 0xFFFF); zero and negative ones stay.
std::uint32_t hresult_from_win32(std::int32_t code);

// "<message> (0xXXXXXXXX)" with trailing white space of the message removed, or "0xXXXXXXXX" alone
// when there is no message.
std::string format_os_error(std::uint32_t hresult, std::optional<std::string> message);

}  // namespace corvane
