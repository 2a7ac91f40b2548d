#pragma once
// Text rules shared by the subsystems: UTF-8 checks and decoding, Unicode white space, ASCII case, and
// outside text made safe to show.
#include <cstddef>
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

// The text with every control character, and every byte that does not decode as UTF-8, written as
// an escape (\xNN for a byte, \u00NN for U+0080-U+009F): nothing of it can move a terminal's cursor,
// ring its bell, start a new line of a console or break a header. Everything else is kept.
std::string escape_controls(std::string_view text);

// How much of a text from outside an error message quotes.
inline constexpr std::size_t MAX_QUOTED_CHARACTERS = 200;

// The text cut after `max_characters` characters (an undecodable byte counts as one), followed by
// a marker that says how long it was; unchanged when it is no longer.
std::string cut_quoted(std::string_view text, std::size_t max_characters = MAX_QUOTED_CHARACTERS);

}  // namespace corvane
