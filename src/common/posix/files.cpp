// Files and the data folder on POSIX systems.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/os_error.hpp"
#include "common/platform.hpp"
#include "common/posix/files.hpp"

namespace corvane {

result<ok_t> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_t{};
}

result<ok_t> write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) return fail(errno_text(errno));
  // A file that existed before keeps its mode through open(); narrow it before the new key goes in.
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  if (auto wrote = write_all(fd, bytes); !wrote) {
    ::close(fd);
    return wrote;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return ok_t{};
}

result<ok_t> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return ok_t{};
}

void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

namespace detail {

namespace fs = std::filesystem;

std::FILE* open_for_reading(const fs::path& path) { return std::fopen(path.c_str(), "rb"); }

std::string process_id_text() {
  const auto pid = static_cast<long>(::getpid());
  return std::to_string(pid);
}

namespace {

// The home folder from the password database, for a process started without HOME.
std::optional<fs::path> home_from_passwd() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace

// The temporary folder is shared by every user here, so the user's state folder takes its place.
fs::path user_folder() {
  if (auto state = env_setting("XDG_STATE_HOME"); state && !state->empty() && state->front() == '/')
    return path_from_utf8(*state) / "corvane";
  std::optional<fs::path> home;
  if (auto h = env_setting("HOME"); h && !h->empty()) home = path_from_utf8(*h);
  if (!home) home = home_from_passwd();
  if (home) return *home / ".local" / "state" / "corvane";
  std::error_code ec;
  return fs::temp_directory_path(ec) / "corvane";
}

}  // namespace detail

}  // namespace corvane
