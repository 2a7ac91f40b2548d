#pragma once
// The console is for start-up and failure lines only. Each call writes one whole line and flushes it,
// so lines from different threads never interleave and a pipe sees them at once.
#include <string_view>

namespace corvane {

void console_out(std::string_view line);  // standard output
void console_err(std::string_view line);  // standard error

}  // namespace corvane
