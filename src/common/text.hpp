#pragma once
// Text rules shared by the subsystems: UTF-8 checks and decoding, Unicode white space, ASCII case.
#include <string>
#include <string_view>

namespace corvane {

bool is_valid_utf8(std::string_view bytes);

// UTF-8 with every maximal invalid subsequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` without Unicode White_Space at either end. A byte that does not decode as UTF-8 counts as a
// visible character.
std::string_view trim_white_space(std::string_view text);

// ASCII letters in lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether the text holds a control character (Unicode Cc: U+0000-U+001F, U+007F, U+0080-U+009F).
bool has_control_character(std::string_view text);

}  // namespace corvane
