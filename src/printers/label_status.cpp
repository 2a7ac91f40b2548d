// A label printer's own status: reading its answers, its address, and what the spooler says for
// printers that cannot be asked. No asynchronous parts: the Windows layer's own build compiles it.
#include "printers/label_status.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "common/text.hpp"
#include "printers/discovery.hpp"

namespace corvane {

namespace {

// Each of the answer's strings is framed by STX before it and ETX after it.
constexpr char STX = '\x02';
constexpr char ETX = '\x03';

// Always gives at least one field: "" gives one empty field and "a,,b" gives three with an empty
// middle one; each field is trimmed.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = text.find(',');
    fields.push_back(trim_white_space(text.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

// A status flag is "0" or "1"; anything else means the answer is not what was asked for.
std::optional<bool> flag(std::string_view field) {
  // Exact comparison; split_fields has already trimmed the white space.
  if (field == "0") return false;
  if (field == "1") return true;
  return std::nullopt;
}

result<LabelAnswer> answer_from_strings(const std::array<std::string_view, 4>& strings) {
  // The third string is not read, and fields beyond those used are ignored.
  const auto first = split_fields(strings[0]);
  const auto second = split_fields(strings[1]);
  const auto identity = split_fields(strings[3]);
  if (first.size() < 3 || second.size() < 4 || identity.size() < 3) {
    return fail("the printer's answer is not a status answer (too few fields)");
  }
  // Paper out and paused are fields 1 and 2 of the first string, head open and ribbon out fields 2
  // and 3 of the second, and model, firmware and dots per millimetre fields 0 to 2 of the fourth.
  const auto paper_out = flag(first[1]);
  const auto paused = flag(first[2]);
  const auto head_open = flag(second[2]);
  const auto ribbon_out = flag(second[3]);
  if (!paper_out || !paused || !head_open || !ribbon_out) {
    return fail("the printer's answer is not a status answer (a flag is neither 0 nor 1)");
  }
  LabelAnswer answer;
  // Braced initialisation is positional, so this order must match the order in which
  // LabelConditions declares its flags.
  answer.conditions = {*paper_out, *head_open, *paused, *ribbon_out};
  answer.model = decode_utf8_lossy(identity[0]);
  answer.firmware = decode_utf8_lossy(identity[1]);
  answer.dpi = dpi_from_dots_per_mm(identity[2]);
  return answer;
}

// The white space allowed between framed strings.
bool is_line_space(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

}  // namespace

std::string conditions_message(const LabelConditions& conditions) {
  std::string message;
  // Joins the set conditions in a fixed order, e.g. paper out and paused give "paper out, paused";
  // none set gives an empty string.
  auto add = [&](bool set, std::string_view words) {
    if (!set) return;
    if (!message.empty()) message += ", ";
    message += words;
  };
  add(conditions.paper_out, "paper out");
  add(conditions.head_open, "head open");
  add(conditions.paused, "paused");
  add(conditions.ribbon_out, "ribbon out");
  return message;
}

json printer_status_json(const PrinterStatus& status) {
  return json{
      {"dpi", status.dpi},
      {"head_open", status.conditions.head_open},
      {"message", status.message},
      {"model", status.model},
      {"paper_out", status.conditions.paper_out},
      {"paused", status.conditions.paused},
      {"printer", status.printer},
      {"reachable", status.reachable},
      {"ready", status.ready()},
      {"ribbon_out", status.conditions.ribbon_out},
  };
}

// Only these exact texts are known, e.g. "8" gives 203; anything else, "08" included, gives 0.
int dpi_from_dots_per_mm(std::string_view dots_per_mm) {
  if (dots_per_mm == "6") return 152;
  if (dots_per_mm == "8") return 203;
  if (dots_per_mm == "12") return 300;
  if (dots_per_mm == "24") return 600;
  return 0;
}

std::string device_uri_scheme(std::string_view device_uri) {
  const auto colon = device_uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  return ascii_lower(device_uri.substr(0, colon));
}

std::optional<NetworkAddress> socket_uri_address(std::string_view device_uri) {
  if (device_uri_scheme(device_uri) != "socket") return std::nullopt;
  // find(':') cannot be npos here because a scheme was found.
  std::string_view rest = device_uri.substr(device_uri.find(':') + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);

  NetworkAddress address;
  std::string_view port_text;
  // A bracketed IPv6 host such as "[fe80::1]" keeps its colons; after the bracket only nothing, or
  // ':' and a port, may follow.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    // Unbracketed, the first colon splits host from port, so "a:b:c" gives port text "b:c", which
    // from_chars then rejects.
    const auto colon = rest.find(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (address.host.empty()) return std::nullopt;
  // With no port text the raw print port is used.
  address.port = RAW_PRINT_PORT;
  if (!port_text.empty()) {
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Rejects signs, trailing characters, values too large for 16 bits, and port 0.
    if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0) return std::nullopt;
    address.port = port;
  }
  return address;
}

std::optional<LabelConditions> cups_reasons_conditions(std::string_view printer_state, std::string_view reasons) {
  LabelConditions conditions;
  conditions.paper_out = cups_reasons_have(reasons, "media-empty");
  conditions.head_open = cups_reasons_have(reasons, "cover-open") || cups_reasons_have(reasons, "door-open");
  // A stopped queue (printer-state "5") also counts as paused.
  conditions.paused = printer_state == "5" || cups_reasons_have(reasons, "paused");
  conditions.ribbon_out = cups_reasons_have(reasons, "marker-supply-empty");
  // No condition set gives nullopt, so callers never see all-false conditions.
  if (!conditions.any()) return std::nullopt;
  return conditions;
}

std::optional<LabelConditions> windows_status_conditions(std::uint32_t status_bits) {
  LabelConditions conditions;
  conditions.paper_out = (status_bits & WINDOWS_STATUS_PAPER_OUT) != 0;
  conditions.head_open = (status_bits & WINDOWS_STATUS_DOOR_OPEN) != 0;
  conditions.paused = (status_bits & WINDOWS_STATUS_PAUSED) != 0;
  conditions.ribbon_out = (status_bits & WINDOWS_STATUS_NO_TONER) != 0;
  if (!conditions.any()) return std::nullopt;
  return conditions;
}

bool windows_status_printing(std::uint32_t status_bits) {
  // Either the busy bit or the printing bit counts as printing.
  return (status_bits & (WINDOWS_STATUS_BUSY | WINDOWS_STATUS_PRINTING)) != 0;
}

result<std::vector<TcpPrinterPort>> tcp_ports_from_powershell_output(const result<ProcessOutput>& run) {
  if (!run) return fail("failed to run powershell: " + run.error());
  // Same handling as the printer list: a start failure and a non-zero exit give distinct errors,
  // and empty output gives an empty list.
  if (run->exit_code != 0) return fail("powershell failed: " + std::string(trim_white_space(decode_utf8_lossy(run->err))));
  std::vector<TcpPrinterPort> ports;
  const std::string text(trim_white_space(decode_utf8_lossy(run->out)));
  if (text.empty()) return ports;
  auto parsed = read_json(text);
  if (!parsed) return fail("bad printer port json: " + parsed.error().message);
  // PowerShell writes a single port as a bare object rather than a list of one.
  json list = parsed->is_array() ? std::move(*parsed) : json::array({std::move(*parsed)});
  for (const json& element : list) {
    if (!element.is_object()) continue;
    auto text_of = [&](const char* name) {
      auto it = element.find(name);
      return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // A missing or non-integer member gives -1, which the range check below rejects and which
    // never equals Protocol 1.
    auto number_of = [&](const char* name) -> std::int64_t {
      auto it = element.find(name);
      return it != element.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
    };
    TcpPrinterPort port;
    port.name = text_of("Name");
    port.host = text_of("HostAddress");
    const std::int64_t number = number_of("PortNumber");
    // Ports without a name or host, or with a number outside 1 to 65535, are skipped.
    if (port.name.empty() || port.host.empty() || number <= 0 || number > 65535) continue;
    port.port = static_cast<std::uint16_t>(number);
    // Only Protocol 1 marks the port as raw.
    port.raw = number_of("Protocol") == 1;
    ports.push_back(std::move(port));
  }
  return ports;
}

std::optional<NetworkAddress> raw_port_address(const std::vector<TcpPrinterPort>& ports, std::string_view port_name) {
  for (const auto& port : ports) {
    // The first raw port whose name matches, ignoring ASCII case; an empty port name never
    // matches.
    if (port.raw && !port_name.empty() && ascii_iequals(port.name, port_name)) return NetworkAddress{port.host, port.port};
  }
  return std::nullopt;
}

// Gives an error for bytes that cannot be a status answer, an empty optional while the answer is
// incomplete, and the answer once all four framed strings have arrived; bytes after the fourth are
// ignored.
result<std::optional<LabelAnswer>> read_label_answer(std::string_view bytes) {
  std::array<std::string_view, 4> strings;
  std::size_t found = 0;
  std::size_t pos = 0;
  while (found < strings.size()) {
    while (pos < bytes.size() && is_line_space(bytes[pos])) ++pos;
    // Only white space so far: wait for more bytes.
    if (pos == bytes.size()) return std::optional<LabelAnswer>();
    // Anything other than STX after the white space is rejected at once, without waiting for more.
    if (bytes[pos] != STX) return fail("the printer's answer is not a status answer");
    const auto end = bytes.find_first_of(std::string_view("\x02\x03", 2), pos + 1);
    // An unterminated string is incomplete, not wrong.
    if (end == std::string_view::npos) return std::optional<LabelAnswer>();
    // A new STX before the ETX means the framing is broken.
    if (bytes[end] == STX) return fail("the printer's answer is not a status answer");
    strings[found++] = bytes.substr(pos + 1, end - pos - 1);
    pos = end + 1;
  }
  // Field checks run only once all four strings are framed.
  auto answer = answer_from_strings(strings);
  if (!answer) return fail(answer.error());
  return std::optional<LabelAnswer>(std::move(answer).value());
}

}  // namespace corvane
