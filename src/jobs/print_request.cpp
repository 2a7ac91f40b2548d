// The local print request, its Base64 payload and its format.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/memory.hpp"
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

constexpr std::uint8_t NOT_BASE64 = 0xFF;

constexpr std::array<std::uint8_t, 256> BASE64_VALUES = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(NOT_BASE64);
  constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// The decoder's own message, without the "invalid base64: " prefix. Faults are looked for in this
// order: symbols from the start (with the one exception below), then the length, then the padding,
// then the unused bits of the last symbol.
result<std::string> decode_strict(std::string_view text) {
  const auto byte_at = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t length = text.size();

  // One character past the last group of four: a stray byte there (typically a line feed) is reported
  // as itself, before anything earlier. A '=' there may be padding spilling over, judged below.
  if (length % 4 == 1) {
    const auto last = byte_at(length - 1);
    if (last != '=' && BASE64_VALUES[last] == NOT_BASE64) return fail(invalid_symbol(last, length - 1));
  }

  // Every group before the last is four plain symbols; '=' has no place there.
  const std::size_t remainder = length % 4;
  const std::size_t last_group = remainder != 0 ? length - remainder : (length == 0 ? 0 : length - 4);
  // The buffer gets the decoded size of valid text at once, its pages made present in one go, and is
  // written in place: a payload of megabytes is neither grown nor appended to byte by byte.
  std::size_t tail_symbols = 0;
  for (std::size_t i = last_group; i < length; ++i) tail_symbols += text[i] != '=' ? 1 : 0;
  const std::size_t size = last_group / 4 * 3 + tail_symbols * 6 / 8;
  std::string bytes;
  bytes.reserve(size);
  if (size >= LARGE_BLOCK_BYTES) prefault(bytes.data(), size);
  bytes.resize(size);
  char* out = bytes.data();
  for (std::size_t group = 0; group < last_group; group += 4) {
    const std::uint32_t a = BASE64_VALUES[byte_at(group)];
    const std::uint32_t b = BASE64_VALUES[byte_at(group + 1)];
    const std::uint32_t c = BASE64_VALUES[byte_at(group + 2)];
    const std::uint32_t d = BASE64_VALUES[byte_at(group + 3)];
    // Valid symbols are below 64, so one of them NOT_BASE64 makes all four together NOT_BASE64.
    if ((a | b | c | d) == NOT_BASE64) {
      for (std::size_t i = group;; ++i) {
        if (BASE64_VALUES[byte_at(i)] == NOT_BASE64) return fail(invalid_symbol(byte_at(i), i));
      }
    }
    const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    *out++ = static_cast<char>(bits >> 16 & 0xFF);
    *out++ = static_cast<char>(bits >> 8 & 0xFF);
    *out++ = static_cast<char>(bits & 0xFF);
  }

  // The last group: symbols, then padding that may begin only after two symbols.
  std::uint32_t bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  for (std::size_t i = last_group; i < length; ++i) {
    const auto byte = byte_at(i);
    if (byte == '=') {
      if (i - last_group < 2) return fail(invalid_symbol(byte, i));
      if (padding++ == 0) first_padding = i;
      continue;
    }
    // Anything after padding makes the padding the fault.
    if (padding > 0) return fail(invalid_symbol('=', first_padding));
    const auto value = BASE64_VALUES[byte];
    if (value == NOT_BASE64) return fail(invalid_symbol(byte, i));
    bits = bits << 6 | value;
    ++symbols;
  }
  if (length > 0 && symbols < 2) return fail("Invalid input length: " + std::to_string(length));
  if ((symbols + padding) % 4 != 0) return fail("Invalid padding");

  // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits.
  const std::size_t count = symbols * 6 / 8;
  const auto spare = static_cast<unsigned>(symbols * 6 - count * 8);
  if ((bits & ((1U << spare) - 1)) != 0) {
    const std::size_t at = last_group + symbols - 1;
    return fail("Invalid last symbol " + std::to_string(byte_at(at)) + ", offset " + std::to_string(at) + ".");
  }
  bits >>= spare;
  for (std::size_t k = count; k-- > 0;) *out++ = static_cast<char>(bits >> (8 * k) & 0xFF);
  return bytes;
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
// nested or numerous values costs nothing beyond the strict reader's own bookkeeping. A long
// `data_base64` is kept as a view into the body (an empty string stands for it in the tree), so the
// largest part of a request is never copied.
class PrintRequestSink final : public JsonSink {
 public:
  json& top() { return top_; }
  const std::optional<std::string_view>& data_view() const { return data_view_; }

  bool wants_views() const override { return true; }
  void long_string(std::string_view v) override {
    if (depth_ == 1 && member_ != nullptr && member_ == data_member_) {
      value(std::string());
      data_view_ = v;
      return;
    }
    JsonSink::long_string(v);
  }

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
    if (name == "data_base64") data_member_ = member_;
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
  json* data_member_ = nullptr;
  std::optional<std::string_view> data_view_;  // the text of a long `data_base64`
};

// The request read from `body` with its Base64 text where it lies: in `request.data_base64`, or in
// the body itself (`in_body`) when it was long.
struct ReadRequest {
  PrintRequest request;
  std::optional<std::string_view> in_body;

  std::string_view data_base64() const { return in_body ? *in_body : std::string_view(request.data_base64); }
};

result<ReadRequest, JsonError> read_request(std::string_view body) {
  PrintRequestSink sink;
  auto read = read_json(body, sink);
  if (!read) return fail_with(std::move(read).error());
  auto request = from_members(sink.top());
  if (!request) return fail_with(JsonError{JsonError::Kind::data, std::move(request).error()});
  return ReadRequest{std::move(request).value(), sink.data_view()};
}

}  // namespace

Payload::Payload(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

Payload::Payload(const char* bytes) : Payload(std::string(bytes)) {}

std::string operator+(std::string text, const Payload& payload) { return text.append(payload.view()); }

result<PrintRequest> read_print_request(const json& body) {
  json copy = body;
  return from_members(copy);
}

result<PrintRequest, JsonError> parse_print_request(std::string_view body) {
  auto read = read_request(body);
  if (!read) return fail_with(std::move(read).error());
  if (read->in_body) read->request.data_base64 = std::string(*read->in_body);
  return std::move(read->request);
}

result<PrintJob, PrintBodyRefusal> read_print_job(std::string_view body) {
  auto read = read_request(body);
  if (!read) return fail_with(PrintBodyRefusal{std::move(read).error(), {}});
  // The payload is checked before the format, so a request with both wrong names the payload.
  auto data = decode_base64(read->data_base64());
  if (!data) return fail_with(PrintBodyRefusal{std::nullopt, std::move(data).error()});
  auto format = normalize_format(read->request.format);
  if (!format) return fail_with(PrintBodyRefusal{std::nullopt, std::move(format).error()});
  return PrintJob{std::move(read->request.printer), std::move(format).value(), std::move(data).value(),
                  read->request.copies};
}

result<std::string> decode_base64(std::string_view text) {
  auto bytes = decode_strict(text);
  if (!bytes) return fail("invalid base64: " + bytes.error());
  return std::move(bytes).value();
}

result<std::string> normalize_format(std::string_view format) {
  // ASCII letters only; other bytes, UTF-8 included, are kept as they are.
  const std::string lower = ascii_lower(format);
  if (lower == "raw") return std::string("raw");
  if (lower == "document" || lower == "pdf" || lower == "png" || lower.empty()) return std::string("document");
  return fail("unknown format '" + lower + "'");
}

}  // namespace corvane
