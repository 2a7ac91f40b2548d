#pragma once
// Settings come from environment variables. A variable that is missing or not valid UTF-8 is
// treated as absent, so every caller falls back to its built-in default without a message.
#include <optional>
#include <string>

namespace corvane {

std::optional<std::string> env_setting(const char* name);

}  // namespace corvane
