#include "common/json.hpp"

namespace corvane {

// Placeholder until the strict reader lands: plain nlohmann parsing.
result<json, JsonError> read_json(std::string_view text) {
  auto v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail_with(JsonError{JsonError::Kind::syntax, "invalid JSON"});
  return v;
}

std::string write_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace corvane
