#pragma once
// The agent's data folder, and whole-file reads and writes there with the system's error texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane {

// The agent's own folder, computed afresh on each call and never created here: APPDATA + "Corvane";
// else, on Windows, the user's temporary folder + "corvane". Elsewhere there is no APPDATA and the
// temporary folder is shared by all users, so the user's state folder ($XDG_STATE_HOME, else
// ~/.local/state) + "corvane" stands in for it.
std::filesystem::path data_dir();

// The whole file, or the system's reason why it could not be read; a file larger than `max_bytes` is
// not read beyond that and counts as unreadable.
result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX);

// Replaces the file's content (created if missing) and flushes it to the disk before closing. With
// `owner_only`, only the current user may read or change it, from the moment it exists and also when it
// existed before with wider access.
result<ok_t> write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only);

// A name beside `path` for a temporary file, unique to this process and call: path + ".PID-N.tmp".
std::filesystem::path temporary_name(const std::filesystem::path& path);

// Moves `from` onto `to` in one step, replacing a file that is there (same folder).
result<ok_t> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the folder's entries (renames) durable; best effort.
void sync_folder(const std::filesystem::path& dir);

// Replaces the file's content in one step: the bytes go to a temporary file beside it (owner-only from
// its creation with `owner_only`), flushed, which then takes the file's place. A reader sees the old
// content or the new, never a torn one, and a failed write leaves the old as it was.
result<ok_t> replace_file_content(const std::filesystem::path& path, std::string_view bytes, bool owner_only);

// The path as UTF-8 text, for messages.
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text (environment values are UTF-8 here on every platform).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace corvane
