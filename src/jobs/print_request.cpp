// The local print request and its format (its Base64 payload is decoded in base64.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "jobs/jobs.hpp"

namespace corvane {
namespace {

// A whole payload sent in the wrong member would otherwise end up in a data error.
constexpr std::size_t SHOWN_STRING = 64;

// Reads the member when present, moving its text out. `null` is a wrong type like any other: no
// member takes it.
JsonFault read_string(json& body, const char* name, std::optional<std::string>& into) {
  const auto it = body.find(name);
  if (it == body.end()) return std::nullopt;
  if (!it->is_string()) return mistyped_field(*it, "a string", name, SHOWN_STRING);
  into = std::move(it->get_ref<std::string&>());
  return std::nullopt;
}

// The request from its members. Only the members read here matter; anything nested in them is
// described by its type alone.
result<PrintRequest> from_members(json& body) {
  if (!body.is_object()) return fail("invalid type: " + describe_json(body, SHOWN_STRING) + ", expected an object");
  std::optional<std::string> printer;
  std::optional<std::string> format;
  std::optional<std::string> data_base64;
  PrintRequest request;
  for (JsonFault fault : {read_string(body, "printer", printer), read_string(body, "format", format),
                          read_string(body, "data_base64", data_base64),
                          read_u32_field(body, "copies", request.copies, SHOWN_STRING)}) {
    if (fault) return fail(std::move(*fault));
  }
  if (!printer) return fail("missing field `printer`");
  if (!data_base64) return fail("missing field `data_base64`");
  request.printer = std::move(*printer);
  request.data_base64 = std::move(*data_base64);
  if (format) request.format = std::move(*format);
  return request;
}

// Keeps, of the body's events, only what `from_members` looks at: the top-level value and its
// members named in PrintRequest, with arrays and objects below them left empty. A body of deeply
// nested or numerous values costs nothing beyond the strict reader's own bookkeeping, and the text of
// `data_base64` is moved into the request, not copied.
class PrintRequestSink final : public JsonSink {
 public:
  json& top() { return top_; }

  void null() override { value(nullptr); }
  void boolean(bool v) override { value(v); }
  void integer(std::int64_t v) override { value(v); }
  void unsigned_integer(std::uint64_t v) override { value(v); }
  void floating(double v) override { value(v); }
  void string(std::string& v) override {
    if (wanted()) value(std::move(v));
  }
  void start_object() override { open(json::object()); }
  void start_array() override { open(json::array()); }
  void end_object() override { --depth_; }
  void end_array() override { --depth_; }
  void key(std::string& name) override {
    member_ = nullptr;
    if (depth_ != 1) return;
    for (const char* known : {"printer", "format", "data_base64", "copies"}) {
      if (name == known) member_ = &top_[name];
    }
  }

 private:
  bool wanted() const { return depth_ == 0 || (depth_ == 1 && member_ != nullptr); }

  void value(json&& v) {
    if (depth_ == 0) {
      top_ = std::move(v);
    } else if (depth_ == 1 && member_) {
      *member_ = std::move(v);
      member_ = nullptr;
    }
  }

  void open(json&& container) {
    value(std::move(container));
    ++depth_;
  }

  json top_;
  std::size_t depth_ = 0;    // arrays and objects open
  json* member_ = nullptr;  // where the value of the member just named goes, if it is one of ours
};

}  // namespace

Payload::Payload(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

Payload::Payload(const char* bytes) : Payload(std::string(bytes)) {}

std::string operator+(std::string text, const Payload& payload) { return text.append(payload.view()); }

result<PrintRequest> read_print_request(const json& body) {
  json copy = body;
  return from_members(copy);
}

result<PrintRequest, JsonError> parse_print_request(std::string_view body) {
  PrintRequestSink sink;
  auto read = read_json(body, sink);
  if (!read) return fail_with(std::move(read).error());
  auto request = from_members(sink.top());
  if (!request) return fail_with(JsonError{JsonError::Kind::data, std::move(request).error()});
  return std::move(request).value();
}

result<PrintJob, PrintBodyRefusal> read_print_job(std::string_view body) {
  auto request = parse_print_request(body);
  if (!request) return fail_with(PrintBodyRefusal{std::move(request).error(), {}});
  // The payload is checked before the format, so a request with both wrong names the payload.
  auto data = decode_base64(request->data_base64);
  std::string().swap(request->data_base64);  // its text is not needed once decoded
  if (!data) return fail_with(PrintBodyRefusal{std::nullopt, std::move(data).error()});
  auto format = normalize_format(request->format);
  if (!format) return fail_with(PrintBodyRefusal{std::nullopt, std::move(format).error()});
  return PrintJob{std::move(request->printer), std::move(format).value(), std::move(data).value(), request->copies};
}

result<std::string> normalize_format(std::string_view format) {
  // ASCII letters only; other bytes, UTF-8 included, are kept as they are.
  const std::string lower = ascii_lower(format);
  if (lower == "raw") return std::string("raw");
  if (lower == "document" || lower == "pdf" || lower == "png" || lower.empty()) return std::string("document");
  return fail("unknown format '" + lower + "'");
}

}  // namespace corvane
