#include "common/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/text.hpp"

namespace corvane {
namespace {
std::mutex console_mutex;

// A line may quote outside text (a service's answer, a file): its control characters are escaped, so
// that it stays one line and cannot drive the terminal.
void write_line(std::FILE* f, std::string_view line) {
  std::string text = escape_controls(line);
  text.push_back('\n');
  std::lock_guard lock(console_mutex);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

void console_out(std::string_view line) { write_line(stdout, line); }
void console_err(std::string_view line) { write_line(stderr, line); }

}  // namespace corvane
