#include "common/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "common/env.hpp"
#include "common/os_error.hpp"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "common/windows_text.hpp"
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvane {

std::string path_text(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
#ifdef _WIN32
  std::FILE* raw = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* raw = std::fopen(path.c_str(), "rb");
#endif
  if (!raw) return fail(errno_text(errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, &std::fclose);
  std::string out;
  char chunk[16384];
  for (;;) {
    errno = 0;
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    out.append(chunk, n);
    if (out.size() > max_bytes) return fail("larger than " + std::to_string(max_bytes) + " bytes");
    if (n < sizeof chunk) {
      // A directory opens fine on POSIX and fails here with EISDIR.
      if (std::ferror(file.get())) return fail(errno_text(errno != 0 ? errno : EIO));
      return out;
    }
  }
}

#ifdef _WIN32

namespace {

// The system's message in UTF-8 (std::system_category gives it in the ANSI code page) with its HRESULT.
std::string win_error_text(DWORD code) { return os_error_text(code); }

struct LocalMemory {
  HLOCAL p = nullptr;
  ~LocalMemory() {
    if (p) LocalFree(p);
  }
};

// A security descriptor made from owner_only_sddl.
result<ok_t> owner_only_descriptor(LocalMemory& descriptor) {
  auto sddl = owner_only_sddl();
  if (!sddl) return fail(sddl.error());
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1, &sd, nullptr))
    return fail(win_error_text(GetLastError()));
  descriptor.p = sd;
  return ok_t{};
}

}  // namespace

result<std::wstring> owner_only_sddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(win_error_text(GetLastError()));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  const BOOL got = size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size);
  const DWORD err = GetLastError();
  CloseHandle(token);
  if (!got) return fail(win_error_text(err));
  LPWSTR sid_text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid_text))
    return fail(win_error_text(GetLastError()));
  LocalMemory sid_memory{sid_text};
  return L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
}

result<ok_t> write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only) {
  LocalMemory descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  DWORD access = GENERIC_WRITE;
  if (owner_only) {
    if (auto made = owner_only_descriptor(descriptor); !made) return fail(made.error());
    attributes.lpSecurityDescriptor = descriptor.p;
    access |= WRITE_DAC;
  }
  // The descriptor applies when the file is created; an existing file gets it set on the handle
  // before anything new is written.
  HANDLE file = CreateFileW(path.c_str(), access, 0, owner_only ? &attributes : nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(win_error_text(GetLastError()));
  std::unique_ptr<void, BOOL (*)(HANDLE)> guard(file, &CloseHandle);
  if (owner_only && GetLastError() == ERROR_ALREADY_EXISTS) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.p, &present, &dacl, &defaulted))
      return fail(win_error_text(GetLastError()));
    const DWORD set = SetSecurityInfo(file, SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, dacl, nullptr);
    if (set != ERROR_SUCCESS) return fail(win_error_text(set));
  }
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return fail(win_error_text(GetLastError()));
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file)) return fail(win_error_text(GetLastError()));
  if (!CloseHandle(guard.release())) return fail(win_error_text(GetLastError()));
  return ok_t{};
}

result<ok_t> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(win_error_text(GetLastError()));
  return ok_t{};
}

void sync_folder(const std::filesystem::path&) {}  // MOVEFILE_WRITE_THROUGH has done it

#else

result<ok_t> write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool owner_only) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) return fail(errno_text(errno));
  // A file that existed before keeps its mode through open(); narrow it before the new key goes in.
  if (owner_only && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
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

#endif

std::filesystem::path temporary_name(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const auto pid = static_cast<unsigned long>(GetCurrentProcessId());
#else
  const auto pid = static_cast<long>(::getpid());
#endif
  // Appended piece by piece: g++ 12 at -O3 flags a chain of string + as overlapping copies.
  std::string suffix = ".";
  suffix += std::to_string(pid);
  suffix += '-';
  suffix += std::to_string(counter++);
  suffix += ".tmp";
  auto name = path;
  name += suffix;
  return name;
}

result<ok_t> replace_file_content(const std::filesystem::path& path, std::string_view bytes, bool owner_only) {
  const auto temp = temporary_name(path);
  auto saved = write_whole_file(temp, bytes, owner_only);
  if (saved) saved = replace_file(temp, path);
  if (!saved) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return saved;
  }
  sync_folder(path.parent_path());
  return ok_t{};
}

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

fs::path user_folder() {
  std::error_code ec;
  auto temp = fs::temp_directory_path(ec);
  return fs::path(temp) / "corvane";
}

#else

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

#endif

}  // namespace

fs::path data_dir() {
  if (auto appdata = env_setting("APPDATA")) return path_from_utf8(*appdata) / "Corvane";
  return user_folder();
}

}  // namespace corvane
