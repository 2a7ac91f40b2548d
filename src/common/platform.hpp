#pragma once
// Inside the common folder: what its portable files need from the system, implemented once in
// windows/ and once in posix/.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::detail {

// The file opened for binary reading as fopen opens it; nullptr with errno set when it cannot be.
std::FILE* open_for_reading(const std::filesystem::path& path);

// This process's id in decimal.
std::string process_id_text();

// The data folder when APPDATA is not set (see data_dir).
std::filesystem::path user_folder();

// Names the calling thread for the system's tools (debuggers, process lists).
void set_system_thread_name(std::string_view label);

}  // namespace corvane::detail
