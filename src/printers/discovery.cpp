// Printer discovery: what every platform shares (label keywords, the JSON form) and the PowerShell
// rules, which only the Windows build uses but every build compiles and tests.
#include <charconv>
#include <utility>

#include "common/text.hpp"
#include "printers/discovery.hpp"

namespace corvane {

// Every keyword is lower case because it is matched as a substring of the lower-cased name; the
// trailing space in "tsc " means "TSC TE200" matches through it but a name ending in "TSC" does
// not.
const std::array<std::string_view, 30> label_keywords = {
    "zebra", "dymo",    "rollo", "munbyn", "brother ql", "phomemo", "jadens", "tsc ",   "godex",  "citizen cl",
    "sato",  "bixolon", "label", "labelwriter", "thermal", "zpl",   "zd410",  "zd420",  "zd620",  "gk420",
    "gx420", "lp2844",  "zsb",   "4x6",    "netum",      "itari",   "polono", "beeprt", "vretti", "arkscan",
};

namespace {

// Shared by the stdout and stderr handling, so both the error text and the JSON are read with
// their surrounding white space removed.
std::string decoded_trimmed(std::string_view bytes) {
  return std::string(trim_white_space(decode_utf8_lossy(bytes)));
}

// Case conversion for matching against ASCII patterns. Beyond ASCII, only a few letters change
// case into ASCII, and only these could change a match: KELVIN SIGN lowers to "k"; DOTLESS I and
// LONG S upper to "I" and "S".
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only ASCII A to Z change byte by byte; every other byte, including the rest of any multi-byte
  // UTF-8 sequence, is copied unchanged, so the output is never longer than the input.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // A match consumes the whole three-byte sequence: i moves past two bytes here and the loop's
      // ++i past the last.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string upper_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (text.substr(i, 2) == "\xC4\xB1") {
      out += 'I';
      // Two-byte sequences skip their second byte so it is not copied after the replacement
      // letter.
      ++i;
    } else if (text.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string connection_from_port_name(std::string_view port_name) {
  // Upper-cased so the prefixes match in any case, e.g. "usb001" gives "usb".
  const std::string port = upper_for_matching(port_name);
  auto starts = [&](std::string_view prefix) { return port.starts_with(prefix); };
  auto contains = [&](std::string_view part) { return port.find(part) != std::string::npos; };
  if (starts("USB") || starts("DOT4")) return "usb";
  if (starts("IP_") || starts("WSD") || contains("192.") || starts("\\\\") || contains(":")) return "network";
  if (port.empty()) return "unknown";
  return "other";
}

// The pointer refers into `object` and is valid only as long as it is; nullptr when the key is
// absent.
const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Only a JSON boolean true counts; a number 1 or the string "True" does not.
bool is_true(const json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::string string_or_empty(const json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// Returns at the first keyword found, e.g. "ZDesigner GK420d" lowers to "zdesigner gk420d", which
// contains "gk420".
bool is_label_printer_name(std::string_view name) {
  const std::string lower = lower_for_matching(name);
  for (std::string_view keyword : label_keywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Whether a comma-separated list of printer-state-reasons holds `keyword`, bare or with one of the
// severity suffixes IPP puts on reasons.
bool has_reason(std::string_view reasons, std::string_view keyword) {
  // With keyword "offline", "media-empty-warning, offline-report" gives true at the second reason
  // (remainder "-report"), while "offline-foo" leaves "-foo" and is passed over; an empty list
  // gives false.
  while (!reasons.empty()) {
    const auto comma = reasons.find(',');
    std::string_view reason = trim_white_space(reasons.substr(0, comma));
    // With no comma left this was the last reason, so the empty remainder ends the loop.
    reasons = comma == std::string_view::npos ? std::string_view() : reasons.substr(comma + 1);
    if (!reason.starts_with(keyword)) continue;
    reason.remove_prefix(keyword.size());
    if (reason.empty() || reason == "-report" || reason == "-warning" || reason == "-error") return true;
  }
  return false;
}

}  // namespace

bool cups_reasons_have(std::string_view state_reasons, std::string_view keyword) {
  return has_reason(state_reasons, keyword);
}

bool cups_reasons_connecting(std::string_view state_reasons) {
  return has_reason(state_reasons, "connecting-to-device");
}

std::string cups_queue_state(std::string_view printer_state, std::string_view state_reasons,
                             std::chrono::steady_clock::duration connecting_for) {
  // Offline stops the queue at once, however long it has been connecting.
  if (printer_state == "5" || has_reason(state_reasons, "offline")) return "stopped";
  // Connecting alone counts only once it has lasted beyond the limit, e.g. 10 s of
  // connecting-to-device still gives "idle".
  if (cups_reasons_connecting(state_reasons) && connecting_for > CUPS_CONNECTING_LIMIT) return "stopped";
  return "idle";
}

json printer_json(const PrinterInfo& printer) {
  return json{
      {"connection", printer.connection},
      {"is_default", printer.is_default},
      {"is_label_printer", printer.is_label_printer},
      {"name", printer.name},
      {"state", printer.state},
  };
}

json printers_json(const std::vector<PrinterInfo>& printers) {
  // An empty vector gives an empty JSON array, not null.
  json list = json::array();
  for (const auto& printer : printers) list.push_back(printer_json(printer));
  return list;
}

result<ProcessOutput> run_powershell_blocking(const std::string& command) {
  // The command goes as a single argument after -Command, so it is not split on its spaces here.
  return run_process("powershell", {"-NoProfile", "-NonInteractive", "-Command", command});
}

result<std::vector<PrinterInfo>> printers_from_powershell_output(const result<ProcessOutput>& run) {
  // A program that could not be started and one that exited non-zero give distinct errors; the
  // latter carries its stderr.
  if (!run) return fail("failed to run powershell: " + run.error());
  if (run->exit_code != 0) return fail("powershell failed: " + decoded_trimmed(run->err));

  std::vector<PrinterInfo> printers;
  const std::string text = decoded_trimmed(run->out);
  // Empty output gives an empty list rather than a JSON parse error.
  if (text.empty()) return printers;
  auto parsed = read_json(text);
  if (!parsed) return fail("bad printer json: " + parsed.error().message);

  // PowerShell writes a single printer as a bare object rather than a list of one.
  json list = parsed->is_array() ? std::move(*parsed) : json::array({std::move(*parsed)});
  for (const json& element : list) {
    // Elements that are not objects, or lack a non-empty Name, are skipped without failing the
    // whole list.
    if (!element.is_object()) continue;
    PrinterInfo printer;
    printer.name = string_or_empty(member(element, "Name"));
    if (printer.name.empty()) continue;
    printer.is_default = is_true(member(element, "Default"));
    // The state comes from WorkOffline alone: true gives "stopped", missing or false gives "idle".
    printer.state = is_true(member(element, "WorkOffline")) ? "stopped" : "idle";
    printer.port = string_or_empty(member(element, "PortName"));
    printer.connection = connection_from_port_name(printer.port);
    // Only a non-negative integer PrinterState is used; otherwise spooler_conditions stays empty
    // and printing false.
    if (const json* state = member(element, "PrinterState"); state != nullptr && state->is_number_unsigned()) {
      // Bits above the low 32 are dropped by the cast.
      const auto bits = static_cast<std::uint32_t>(state->get<std::uint64_t>());
      printer.spooler_conditions = windows_status_conditions(bits);
      printer.printing = windows_status_printing(bits);
    }
    printer.is_label_printer = is_label_printer_name(printer.name);
    printers.push_back(std::move(printer));
  }
  return printers;
}

std::uint32_t queued_count_from_output(const result<ProcessOutput>& run) {
  // A failure to start or a non-zero exit reads as no waiting jobs.
  if (!run || run->exit_code != 0) return 0;
  const std::string text = decoded_trimmed(run->out);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t count = 0;
  // from_chars takes no sign for an unsigned type and refuses values above its range.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // Examples: "+12" gives 12, while "-3", "12 jobs" and "" give 0, and "4294967296" overflows
  // std::uint32_t and gives 0.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return count;
}

}  // namespace corvane
