#pragma once
// Internal to the loopback TLS subsystem: whole-file reads and writes with the system's error texts.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::detail {

// The whole file, or the system's reason why it could not be read.
result<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces the file's content (created if missing). With `owner_only`, only the current user may read
// or change it, from the moment it exists and also when it existed before with wider access.
result<ok_t> write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only);

#ifdef _WIN32
// The security descriptor that owner-only files get, as SDDL: a protected DACL (nothing inherited)
// with one entry granting the current user full access.
result<std::wstring> owner_only_sddl();
#endif

// The path as UTF-8 text, for messages.
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text (environment values are UTF-8 here on every platform).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace corvane::detail
