// The renderer's place and the private file, outside Windows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/os_error.hpp"
#include "common/posix/files.hpp"
#include "documents/documents.hpp"
#include "documents/private_file.hpp"

namespace corvane {

// CORVANE_PDFTOPPM overrides the search completely: if it is set but empty or not executable, an
// empty path comes back, which render_pdf reports as no renderer, and PATH is not tried.
std::filesystem::path renderer_program() {
  if (const char* named = std::getenv("CORVANE_PDFTOPPM"); named != nullptr) {
    if (*named == '\0' || ::access(named, X_OK) != 0) return {};
    return named;
  }
  const char* path = std::getenv("PATH");
  // Without PATH a fixed list of three directories is searched, in order.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    // An empty or relative entry gives a relative candidate, which is_absolute rejects, so only
    // absolute directories can match.
    std::filesystem::path candidate = std::filesystem::path(std::string(dirs.substr(0, colon))) / "pdftoppm";
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon after it; it is tried before the search gives up.
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

result<PrivateFile> PrivateFile::create(std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // mkstemp replaces the trailing XXXXXX in place, so name must be a writable buffer of exactly
  // this text.
  std::string name = (dir / "corvane-document-XXXXXX").string();
  // mkstemp makes the file with mode 0600 and never follows a name someone else placed there.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return fail(errno_text(errno));
  // The object exists before the write, so when the write or the close fails, its destructor
  // unlinks the partial file.
  PrivateFile file{std::filesystem::path(name)};
  if (auto wrote = write_all(fd, bytes); !wrote) {
    ::close(fd);
    return fail(wrote.error());
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return file;
}

PrivateFile::~PrivateFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::string PrivateFile::path_text() const { return path_.string(); }

}  // namespace corvane
