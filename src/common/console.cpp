#include "common/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace corvane {
namespace {
std::mutex console_mutex;

void write_line(std::FILE* f, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::lock_guard lock(console_mutex);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

void console_out(std::string_view line) { write_line(stdout, line); }
void console_err(std::string_view line) { write_line(stderr, line); }

}  // namespace corvane
