// The local print request and its format (its Base64 payload is decoded in base64.cpp).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "documents/documents.hpp"
#include "jobs/jobs.hpp"
#include "jobs/jobs_test_hooks.hpp"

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
  std::optional<std::string> language;
  PrintRequest request;
  for (JsonFault fault : {read_string(body, "printer", printer), read_string(body, "format", format),
                          read_string(body, "data_base64", data_base64),
                          read_u32_field(body, "copies", request.copies, SHOWN_STRING),
                          read_u32_field(body, "dpi", request.dpi, SHOWN_STRING),
                          read_string(body, "language", language)}) {
    if (fault) return fail(std::move(*fault));
  }
  if (!printer) return fail("missing field `printer`");
  if (!data_base64) return fail("missing field `data_base64`");
  request.printer = std::move(*printer);
  request.data_base64 = std::move(*data_base64);
  if (format) request.format = std::move(*format);
  if (language) request.language = std::move(*language);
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
    for (const char* known : {"printer", "format", "data_base64", "copies", "dpi", "language"}) {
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

// The usual print request, read without the general reader: one object of the four known members,
// none given twice, string values without \u escapes or bytes outside printable ASCII (the payload's
// without any escape), and `copies` a plain integer. The general reader copies every byte of a string
// twice on its way, which for a payload of 1.5 MiB cost several times what the spooler takes to
// print it. A body this does not take as valid, whether it is or not, is then read from its start by
// the general reader, which gives the same request for any body taken here: what this read before it
// gave up is read twice, so the usual request is the one it must take. The payload's text is left in
// the body (`data_base64`).
class PlainRequest {
 public:
  explicit PlainRequest(std::string_view body) : body_(body) {}

  bool read(PrintRequest& request, std::string_view& data_base64) {
    bool printer = false;
    bool format = false;
    bool data = false;
    bool copies = false;
    skip_space();
    if (!take('{')) return false;
    do {
      skip_space();
      std::string name;
      if (!text(name, 16)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (name == "printer" && !std::exchange(printer, true)) {
        if (!text(request.printer, body_.size())) return false;
      } else if (name == "format" && !std::exchange(format, true)) {
        if (!text(request.format, body_.size())) return false;
      } else if (name == "data_base64" && !std::exchange(data, true)) {
        if (!payload(data_base64)) return false;
      } else if (name == "copies" && !std::exchange(copies, true)) {
        if (!count(request.copies)) return false;
      } else {
        return false;  // a member of its own or one given twice: the general reader's to judge
      }
      skip_space();
    } while (take(','));
    if (!take('}')) return false;
    skip_space();
    return at_ == body_.size() && printer && data;
  }

 private:
  void skip_space() {
    while (at_ < body_.size() && (body_[at_] == ' ' || body_[at_] == '\t' || body_[at_] == '\n' || body_[at_] == '\r'))
      ++at_;
  }

  bool take(char c) {
    if (at_ >= body_.size() || body_[at_] != c) return false;
    ++at_;
    return true;
  }

  // A string of printable ASCII with the two-character escapes, at most `longest` bytes.
  bool text(std::string& into, std::size_t longest) {
    if (!take('"')) return false;
    into.clear();
    while (at_ < body_.size() && into.size() <= longest) {
      const auto c = static_cast<unsigned char>(body_[at_++]);
      if (c == '"') return true;
      if (c < 0x20 || c >= 0x7F) return false;
      if (c != '\\') {
        into += static_cast<char>(c);
        continue;
      }
      if (at_ >= body_.size()) return false;
      switch (body_[at_++]) {
        case '"': into += '"'; break;
        case '\\': into += '\\'; break;
        case '/': into += '/'; break;
        case 'b': into += '\b'; break;
        case 'f': into += '\f'; break;
        case 'n': into += '\n'; break;
        case 'r': into += '\r'; break;
        case 't': into += '\t'; break;
        default: return false;
      }
    }
    return false;
  }

  // The payload's text as it stands in the body: printable ASCII without escapes. The check runs
  // over the whole text without stopping early, which the compiler makes quick.
  bool payload(std::string_view& into) {
    if (!take('"')) return false;
    const std::size_t end = body_.find('"', at_);
    if (end == std::string_view::npos) return false;
    into = body_.substr(at_, end - at_);
    bool outside = false;
    for (const char ch : into) {
      const auto c = static_cast<unsigned char>(ch);
      outside |= (c < 0x20) | (c >= 0x7F) | (c == '\\');
    }
    at_ = end + 1;
    return !outside;
  }

  // A plain integer from 0 to 4294967295, with no sign, fraction, exponent or leading zero.
  bool count(std::uint32_t& into) {
    const std::size_t from = at_;
    std::uint64_t value = 0;
    while (at_ < body_.size() && body_[at_] >= '0' && body_[at_] <= '9' && at_ - from < 11) {
      value = value * 10 + static_cast<std::uint64_t>(body_[at_++] - '0');
    }
    const std::size_t digits = at_ - from;
    if (digits == 0 || digits > 10 || (digits > 1 && body_[from] == '0')) return false;
    if (at_ < body_.size() && (body_[at_] == '.' || body_[at_] == 'e' || body_[at_] == 'E')) return false;
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    into = static_cast<std::uint32_t>(value);
    return true;
  }

  std::string_view body_;
  std::size_t at_ = 0;
};

// Any body, through the strict reader.
result<PrintRequest, JsonError> read_generally(std::string_view body) {
  PrintRequestSink sink;
  auto read = read_json(body, sink);
  if (!read) return fail_with(std::move(read).error());
  auto request = from_members(sink.top());
  if (!request) return fail_with(JsonError{JsonError::Kind::data, std::move(request).error()});
  return std::move(request).value();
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
  PrintRequest plain;
  std::string_view data_base64;
  if (PlainRequest(body).read(plain, data_base64)) {
    plain.data_base64 = data_base64;
    return plain;
  }
  return read_generally(body);
}

result<PrintJob, PrintBodyRefusal> read_print_job(std::string body) {
  PrintRequest request;
  std::string_view data_base64;
  std::string* text = &body;  // where the payload's text stands: in the body or in `request`
  if (!PlainRequest(body).read(request, data_base64)) {
    auto read = read_generally(body);
    if (!read) return fail_with(PrintBodyRefusal{std::move(read).error(), {}});
    request = std::move(read).value();
    std::string().swap(body);
    text = &request.data_base64;
    data_base64 = request.data_base64;
  }
  if (auto refused = copies_refusal(request.copies, 0)) {
    return fail_with(PrintBodyRefusal{std::nullopt, std::string(*refused)});
  }
  // The payload is checked before the format, so a request with both wrong names the payload.
  const auto from = static_cast<std::size_t>(data_base64.data() - text->data());
  if (auto decoded = decode_base64_in_place(*text, from, data_base64.size()); !decoded) {
    return fail_with(PrintBodyRefusal{std::nullopt, std::move(decoded).error()});
  }
  if (auto refused = copies_refusal(request.copies, text->size())) {
    return fail_with(PrintBodyRefusal{std::nullopt, std::string(*refused)});
  }
  auto format = normalize_format(request.format);
  if (!format) return fail_with(PrintBodyRefusal{std::nullopt, std::move(format).error()});
  PrintJob job{std::move(request.printer), std::move(format).value(), std::move(*text), request.copies};
  job.document_format = ascii_lower(request.format);
  if (auto set = apply_label_settings(job, request.dpi, request.language); !set) {
    return fail_with(PrintBodyRefusal{std::nullopt, std::move(set).error()});
  }
  return job;
}

result<ok_t> apply_label_settings(PrintJob& job, std::uint32_t dpi, std::string_view language) {
  if (auto checked = check_dpi(dpi); !checked) return checked;
  if (auto read = read_language(language); !read) return fail(std::move(read).error());
  job.dpi = dpi;
  job.language = ascii_lower(language);
  return ok_t{};
}

std::optional<std::string_view> copies_refusal(std::uint32_t copies, std::uint64_t payload_bytes) {
  if (copies > MAX_COPIES) return TOO_MANY_COPIES;
  // Copies 0 prints once.
  if (std::max<std::uint64_t>(copies, 1) * payload_bytes > MAX_COPIES_BYTES) return TOO_MANY_COPIES_BYTES;
  return std::nullopt;
}

result<std::string> normalize_format(std::string_view format) {
  // ASCII letters only; other bytes, UTF-8 included, are kept as they are.
  const std::string lower = ascii_lower(format);
  if (lower == "raw") return std::string("raw");
  if (lower == "document" || lower == "pdf" || lower == "png" || lower.empty()) return std::string("document");
  return fail("unknown format '" + lower + "'");
}

}  // namespace corvane
