#pragma once
// The one strict way the agent reads JSON, used for every JSON it reads (request bodies, answers of
// the hosted service, files). On top of RFC 8259 it refuses a member name that occurs twice in one
// object (a data error naming the member: "duplicate field `NAME`"), nesting deeper than 128
// arrays/objects, a leading byte order mark, and anything but white space after the value (a NUL byte
// included). Syntax errors carry nlohmann's message without its "[json.exception...]" id.
// Writing goes through `write_json`: compact, members in ascending byte order of their names
// (nlohmann's default object is an ordered std::map), invalid UTF-8 replaced.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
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

// What a reader that builds its own value (rather than a document tree) is told, in document order.
// The strict rules above are checked before an event is passed on: a sink never sees a member given
// twice or nesting too deep, and memory stays proportional to what the sink itself keeps.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void integer(std::int64_t value) = 0;  // negative, or "-0"
  virtual void unsigned_integer(std::uint64_t value) = 0;
  virtual void floating(double value) = 0;
  virtual void string(std::string& value) = 0;  // the sink may move the text out
  virtual void start_object() = 0;
  virtual void key(std::string& name) = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;
};

// Reads `text` with the same rules and errors as `read_json`, telling `sink` what it holds.
result<ok_t, JsonError> read_json(std::string_view text, JsonSink& sink);

std::string write_json(const json& value);

// Data errors of the readers that take a JSON value into a type, in one wording ("invalid type:
// string, expected a string for field `printer`"). A string value is shown only up to `shown_string`
// bytes, so a payload or a secret in the wrong member stays out of the message.
using JsonFault = std::optional<std::string>;
std::string describe_json(const json& value, std::size_t shown_string);
JsonFault mistyped_field(const json& value, const char* expected, const char* name, std::size_t shown_string);
// An optional integer member from 0 to 4294967295; left as it was when absent.
JsonFault read_u32_field(const json& object, const char* name, std::uint32_t& into, std::size_t shown_string);

}  // namespace corvane
