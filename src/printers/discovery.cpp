// Printer discovery: what every platform shares (label keywords, the JSON form) and the PowerShell
// rules, which only the Windows build uses but every build compiles and tests.
#include <charconv>
#include <utility>

#include "printers/discovery.hpp"

namespace corvane {

const std::array<std::string_view, 30> label_keywords = {
    "zebra", "dymo",    "rollo", "munbyn", "brother ql", "phomemo", "jadens", "tsc ",   "godex",  "citizen cl",
    "sato",  "bixolon", "label", "labelwriter", "thermal", "zpl",   "zd410",  "zd420",  "zd620",  "gk420",
    "gx420", "lp2844",  "zsb",   "4x6",    "netum",      "itari",   "polono", "beeprt", "vretti", "arkscan",
};

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// UTF-8 with every maximal invalid subsequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char low = 0x80;  // the allowed range of the second byte, which rules out overlong
    unsigned char high = 0xBF;  // forms, surrogates and code points above U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t good = 1;  // bytes of the sequence that are valid so far
    if (len > 0) {
      for (; good < len && i + good < n; ++good) {
        const unsigned char c = byte(i + good);
        const bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!fits) break;
      }
    }
    if (len > 0 && good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += REPLACEMENT;
    }
    i += good;
  }
  return out;
}

// Decodes the code point that starts at `i` of valid UTF-8 and gives its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    len = 1;
    return lead;
  }
  len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Removes Unicode white space at both ends of valid UTF-8.
std::string trim(std::string text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    if (is_white_space(code_point_at(text, i, len))) continue;
    if (!seen) begin = i;
    seen = true;
    end = i + len;
  }
  if (!seen) return {};
  return text.substr(begin, end - begin);
}

std::string decoded_trimmed(std::string_view bytes) { return trim(decode_utf8_lossy(bytes)); }

// Case conversion for matching against ASCII patterns. Beyond ASCII, only a few letters change
// case into ASCII, and only these could change a match: KELVIN SIGN lowers to "k"; DOTLESS I and
// LONG S upper to "I" and "S".
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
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
  const std::string port = upper_for_matching(port_name);
  auto starts = [&](std::string_view prefix) { return port.starts_with(prefix); };
  auto contains = [&](std::string_view part) { return port.find(part) != std::string::npos; };
  if (starts("USB") || starts("DOT4")) return "usb";
  if (starts("IP_") || starts("WSD") || contains("192.") || starts("\\\\") || contains(":")) return "network";
  if (port.empty()) return "unknown";
  return "other";
}

const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool is_true(const json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::string string_or_empty(const json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

bool is_label_printer_name(std::string_view name) {
  const std::string lower = lower_for_matching(name);
  for (std::string_view keyword : label_keywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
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
  json list = json::array();
  for (const auto& printer : printers) list.push_back(printer_json(printer));
  return list;
}

result<ProcessOutput> run_powershell_blocking(const std::string& command) {
  return run_process("powershell", {"-NoProfile", "-NonInteractive", "-Command", command});
}

result<std::vector<PrinterInfo>> printers_from_powershell_output(const result<ProcessOutput>& run) {
  if (!run) return fail("failed to run powershell: " + run.error());
  if (run->exit_code != 0) return fail("powershell failed: " + decoded_trimmed(run->err));

  std::vector<PrinterInfo> printers;
  const std::string text = decoded_trimmed(run->out);
  if (text.empty()) return printers;
  auto parsed = read_json(text);
  if (!parsed) return fail("bad printer json: " + parsed.error().message);

  // PowerShell writes a single printer as a bare object rather than a list of one.
  json list = parsed->is_array() ? std::move(*parsed) : json::array({std::move(*parsed)});
  for (const json& element : list) {
    if (!element.is_object()) continue;
    PrinterInfo printer;
    printer.name = string_or_empty(member(element, "Name"));
    if (printer.name.empty()) continue;
    printer.is_default = is_true(member(element, "Default"));
    printer.state = is_true(member(element, "WorkOffline")) ? "stopped" : "idle";
    printer.connection = connection_from_port_name(string_or_empty(member(element, "PortName")));
    printer.is_label_printer = is_label_printer_name(printer.name);
    printers.push_back(std::move(printer));
  }
  return printers;
}

std::uint32_t queued_count_from_output(const result<ProcessOutput>& run) {
  if (!run || run->exit_code != 0) return 0;
  const std::string text = decoded_trimmed(run->out);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t count = 0;
  // from_chars takes no sign for an unsigned type and refuses values above its range.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return count;
}

}  // namespace corvane
