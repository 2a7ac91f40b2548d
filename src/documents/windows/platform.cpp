// The renderer's place and the private file on Windows.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/files.hpp"
#include "common/windows/text.hpp"
#include "documents/documents.hpp"
#include "documents/private_file.hpp"

namespace corvane {

// pdftoppm.exe beside the agent, where the installer puts it.
std::filesystem::path renderer_program() {
  // CORVANE_PDFTOPPM overrides the search completely: if it is set but empty or not a regular
  // file, an empty path comes back and the folder beside the agent is not tried.
  if (const char* named = std::getenv("CORVANE_PDFTOPPM"); named != nullptr) {
    std::filesystem::path path = path_from_utf8(named);
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return {};
    return path;
  }
  // 32768 wide characters hold the longest path Windows allows.
  std::wstring module(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
  // A length equal to the buffer size means the path was truncated, so nothing is returned.
  if (length == 0 || length >= module.size()) return {};
  module.resize(length);
  std::filesystem::path candidate = std::filesystem::path(module).parent_path() / L"pdftoppm.exe";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(candidate, ec)) return {};
  return candidate;
}

// In the user's own temporary folder, owner-only from its creation.
result<PrivateFile> PrivateFile::create(std::string_view bytes) {
  // The process id with this counter gives each call in the process its own name, even across
  // threads.
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // There is no fallback folder here: the failure is reported.
  if (ec) return fail(ec.message());
  const std::filesystem::path path =
      dir / ("corvane-document-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) + ".pdf");
  // The object is made before the write, so a failed write's partial file is removed by its
  // destructor.
  PrivateFile file{path};
  if (auto written = write_whole_file(path, bytes, true); !written) return fail(written.error());
  return file;
}

PrivateFile::~PrivateFile() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

// The qualified name reaches the free function, which this member's own name would otherwise hide.
std::string PrivateFile::path_text() const { return corvane::path_text(path_); }

}  // namespace corvane
