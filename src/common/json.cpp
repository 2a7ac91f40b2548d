#include "common/json.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <optional>
#include <utility>
#include <vector>

namespace corvane {
namespace {

// Builds the value from nlohmann's SAX events, refusing what the plain parser lets through: a member
// name seen twice in one object and nesting beyond JSON_MAX_DEPTH. Returning false from an event stops
// the parser at once; `refusal_` then says why.
class StrictDomBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit StrictDomBuilder(json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    json& object = *open_.back();
    if (object.contains(name)) {
      refusal_ = JsonError{JsonError::Kind::data, "duplicate field `" + name + "`"};
      return false;
    }
    member_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    refusal_ = JsonError{JsonError::Kind::syntax, without_exception_id(e.what())};
    return false;
  }

  std::optional<JsonError>& refusal() { return refusal_; }

 private:
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] "; callers show the text
  // to people, who have no use for the id.
  static std::string without_exception_id(std::string text) {
    if (!text.empty() && text.front() == '[') {
      const auto end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
  }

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

  bool put(json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(json&& container) {
    if (open_.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) {
      refusal_ = JsonError{JsonError::Kind::syntax, "recursion limit exceeded: more than " +
                                                        std::to_string(JSON_MAX_DEPTH) + " nested arrays or objects"};
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  // The arrays and objects still open, outermost first. Pointers into the tree stay valid: an element
  // is only ever added to the innermost open container, and objects are node-based maps.
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::optional<JsonError> refusal_;
};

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

result<json, JsonError> read_json(std::string_view text) {
  // nlohmann silently skips a UTF-8 byte order mark; it is not white space, so it is refused here.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail_with(JsonError{JsonError::Kind::syntax,
                               "parse error at line 1, column 1: syntax error while parsing value - byte order mark "
                               "before the value"});
  }
  const auto nul = text.find('\0');
  const auto body = text.substr(0, nul);
  json root;
  StrictDomBuilder builder(root);
  const bool parsed = json::sax_parse(body.begin(), body.end(), &builder, json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  if (!parsed) {
    if (builder.refusal()) return fail_with(std::move(*builder.refusal()));
    return fail_with(JsonError{JsonError::Kind::syntax, "invalid JSON"});
  }
  if (nul != std::string_view::npos) return fail_with(trailing_nul(text, nul));
  return root;
}

std::string write_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace corvane
