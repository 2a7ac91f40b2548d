#pragma once
// The one strict way the agent reads JSON, used for every JSON it reads (request bodies, answers of
// the hosted service, files). On top of RFC 8259 it refuses a member name that occurs twice in one
// object (a data error naming the member: "duplicate field `NAME`"), nesting deeper than 128
// arrays/objects, a leading byte order mark, and anything but white space after the value (a NUL byte
// included). Syntax errors carry nlohmann's message without its "[json.exception...]" id.
// Writing goes through `write_json`: compact, members in ascending byte order of their names
// (nlohmann's default object is an ordered std::map), invalid UTF-8 replaced.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane {

using json = nlohmann::json;

inline constexpr int JSON_MAX_DEPTH = 128;

struct JsonError {
  enum class Kind {
    syntax,  // not one valid JSON value (including too deep and trailing characters)
    data,    // valid JSON that the reader refuses as data (a member twice)
  };
  Kind kind = Kind::syntax;
  std::string message;
};

result<json, JsonError> read_json(std::string_view text);

std::string write_json(const json& value);

}  // namespace corvane
