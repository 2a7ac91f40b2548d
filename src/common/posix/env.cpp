/*
 * Reads an environment setting, treating a value that is not valid UTF-8 the same as an unset one.
 */
#include "common/env.hpp"
#include "common/text.hpp"

#include <cstdlib>

namespace corvane {

std::optional<std::string> env_setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace corvane
