#include "common/process.hpp"

namespace corvane {

namespace {

bool needs_quotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
}

// Backslashes are literal except before a quote, where each pair stands for one backslash and an
// odd one escapes the quote; so runs before a quote (ours or the closing one) are doubled.
void append_quoted(std::string& line, const std::string& arg) {
  if (!needs_quotes(arg)) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) {
      line += ' ';
      append_quoted(line, argv[i]);
    } else if (argv[i].empty() || argv[i].find_first_of(" \t") != std::string::npos) {
      // The program name is read up to the next quote, without escapes (file names hold no quotes).
      line += '"' + argv[i] + '"';
    } else {
      line += argv[i];
    }
  }
  return line;
}

}  // namespace corvane
