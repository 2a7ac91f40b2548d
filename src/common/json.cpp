#include "common/json.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace corvane {
namespace {

// Passes nlohmann's SAX events on to a sink, refusing what the plain parser lets through: a member
// name seen twice in one object and nesting beyond JSON_MAX_DEPTH. Returning false from an event stops
// the parser at once; `refusal_` then says why.
class StrictReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit StrictReader(JsonSink& sink) : sink_(sink) {}

  bool null() { return sink_.null(), true; }
  bool boolean(bool v) { return sink_.boolean(v), true; }
  bool number_integer(number_integer_t v) { return sink_.integer(v), true; }
  bool number_unsigned(number_unsigned_t v) { return sink_.unsigned_integer(v), true; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return sink_.floating(v), true; }
  bool string(string_t& v) { return sink_.string(v), true; }
  // Only the binary formats produce these; JSON text never does.
  bool binary(binary_t& /*v*/) { return false; }

  bool start_object(std::size_t /*size*/) {
    if (!open(true)) return false;
    sink_.start_object();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    if (!open(false)) return false;
    sink_.start_array();
    return true;
  }
  bool end_object() {
    open_.pop_back();
    sink_.end_object();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    sink_.end_array();
    return true;
  }

  bool key(string_t& name) {
    if (!open_.back().names.insert(name).second) {
      refusal_ = JsonError{JsonError::Kind::data, "duplicate field `" + cut_quoted(name) + "`"};
      return false;
    }
    sink_.key(name);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    refusal_ = JsonError{JsonError::Kind::syntax, quoting_little(without_exception_id(e.what()))};
    return false;
  }

  std::optional<JsonError>& refusal() { return refusal_; }

 private:
  struct Open {
    bool object = false;
    std::unordered_set<std::string> names;  // of an object's members so far
  };

  // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; callers show the text
  // to people, who have no use for the id.
  static std::string without_exception_id(std::string text) {
    if (!text.empty() && text.front() == '[') {
      const auto end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
  }

  // The message ends with the text read last, which can be a whole string of any length.
  static std::string quoting_little(std::string text) {
    static constexpr std::string_view LAST_READ = "last read: '";
    const auto at = text.find(LAST_READ);
    if (at == std::string::npos) return text;
    const auto from = at + LAST_READ.size();
    return text.substr(0, from) + cut_quoted(std::string_view(text).substr(from));
  }

  bool open(bool object) {
    if (open_.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) {
      refusal_ = JsonError{JsonError::Kind::syntax, "recursion limit exceeded: more than " +
                                                        std::to_string(JSON_MAX_DEPTH) + " nested arrays or objects"};
      return false;
    }
    open_.push_back(Open{object, {}});
    return true;
  }

  JsonSink& sink_;
  std::vector<Open> open_;  // the arrays and objects still open, outermost first
  std::optional<JsonError> refusal_;
};

// Builds the document tree from the reader's events.
class TreeBuilder final : public JsonSink {
 public:
  explicit TreeBuilder(json& root) : root_(root) {}

  void null() override { place(nullptr); }
  void boolean(bool v) override { place(v); }
  void integer(std::int64_t v) override { place(v); }
  void unsigned_integer(std::uint64_t v) override { place(v); }
  void floating(double v) override { place(v); }
  void string(std::string& v) override { place(std::move(v)); }
  void start_object() override { open_.push_back(place(json::object())); }
  void start_array() override { open_.push_back(place(json::array())); }
  void end_object() override { open_.pop_back(); }
  void end_array() override { open_.pop_back(); }
  void key(std::string& name) override { member_ = &(*open_.back())[name]; }

 private:
  // Places a value where the parser is: the root, the next array element or the member just named.
  json* place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  json& root_;
  // The arrays and objects still open, outermost first. Pointers into the tree stay valid: an element
  // is only ever added to the innermost open container, and objects are node-based maps.
  std::vector<json*> open_;
  json* member_ = nullptr;
};

// One reading of `body` (which holds no NUL byte); false with the reason in `reader`.
bool parse(std::string_view body, StrictReader& reader) {
  return json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, /*strict=*/true,
                         /*ignore_comments=*/false);
}

// nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0junk" would read as "{}".
// A NUL can stand nowhere in JSON text; the part before it is read, and if that is a whole value the
// NUL is a trailing character.
JsonError trailing_nul(std::string_view text, std::size_t at) {
  const auto before = text.substr(0, at);
  const auto line_start = before.rfind('\n');
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return JsonError{JsonError::Kind::syntax, "parse error at line " + std::to_string(line) + ", column " +
                                                std::to_string(column) +
                                                ": syntax error while parsing value - unexpected NUL byte; "
                                                "expected end of input"};
}

}  // namespace

result<ok_t, JsonError> read_json(std::string_view text, JsonSink& sink) {
  // nlohmann silently skips a UTF-8 byte order mark; it is not white space, so it is refused here.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail_with(JsonError{JsonError::Kind::syntax,
                               "parse error at line 1, column 1: syntax error while parsing value - byte order mark "
                               "before the value"});
  }
  const auto nul = text.find('\0');
  const auto body = text.substr(0, nul);
  StrictReader reader(sink);
  if (!parse(body, reader)) {
    if (reader.refusal()) return fail_with(std::move(*reader.refusal()));
    return fail_with(JsonError{JsonError::Kind::syntax, "invalid JSON"});
  }
  if (nul != std::string_view::npos) return fail_with(trailing_nul(text, nul));
  return ok_t{};
}

result<json, JsonError> read_json(std::string_view text) {
  json root;
  TreeBuilder builder(root);
  auto read = read_json(text, builder);
  if (!read) return fail_with(std::move(read).error());
  return root;
}

std::string write_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string describe_json(const json& value, std::size_t shown_string) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      if (shown_string == 0 || value.get_ref<const std::string&>().size() > shown_string) return "string";
      return "string " + write_json(value);
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::binary:
      return "binary data";
    case json::value_t::discarded:
      break;
  }
  return "nothing";
}

JsonFault mistyped_field(const json& value, const char* expected, const char* name, std::size_t shown_string) {
  return "invalid type: " + describe_json(value, shown_string) + ", expected " + expected + " for field `" + name + "`";
}

JsonFault read_u32_field(const json& object, const char* name, std::uint32_t& into, std::size_t shown_string) {
  constexpr const char* EXPECTED = "an integer from 0 to 4294967295";
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  const auto out_of_range = [&] {
    return "invalid value: " + describe_json(*it, shown_string) + ", expected " + EXPECTED + " for field `" + name + "`";
  };
  // Only JSON integers count: 1.0 and 2e0 are floating point, and so is anything beyond 64 bits.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return out_of_range();
    into = static_cast<std::uint32_t>(value);
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    // A signed integer here is negative ("-0" aside, which is read as signed zero).
    if (it->get<std::int64_t>() != 0) return out_of_range();
    into = 0;
    return std::nullopt;
  }
  return mistyped_field(*it, EXPECTED, name, shown_string);
}

}  // namespace corvane
