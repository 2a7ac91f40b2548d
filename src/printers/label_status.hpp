#pragma once
// A label printer's own status, below the runtime: the answers a network label printer gives to its
// host-status (~HS) and host-identification (~HI) queries, the blocking query itself, and what the
// spooler says for printers whose port cannot answer. Plain blocking code, tested on every platform.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace corvane {

// The four conditions a label printer reports, from the printer itself or from its spooler.
struct LabelConditions {
  bool paper_out = false;
  bool head_open = false;
  bool paused = false;
  bool ribbon_out = false;
  bool any() const { return paper_out || head_open || paused || ribbon_out; }
};

// What a network label printer answered to ~HS and ~HI.
struct LabelAnswer {
  LabelConditions conditions;
  std::string model;
  std::string firmware;
  int dpi = 0;  // 0 when the printer gives a density it is not known to have
};

// The answer of GET /v1/printers/<name>/status.
struct PrinterStatus {
  std::string printer;
  bool reachable = false;
  LabelConditions conditions;
  int dpi = 0;
  std::string model;
  std::string message;  // "" when ready
  bool ready() const { return reachable && !conditions.any(); }
};

// {"dpi","head_open","message","model","paper_out","paused","printer","reachable","ready","ribbon_out"}
json printer_status_json(const PrinterStatus& status);

// The words for the conditions set, e.g. "paper out, head open"; "" when none is.
std::string conditions_message(const LabelConditions& conditions);

// Dots per millimetre as ~HI gives them, to dots per inch; 0 for any other density.
int dpi_from_dots_per_mm(std::string_view dots_per_mm);

// Where a printer that sends to a network port is reached.
struct NetworkAddress {
  std::string host;
  std::uint16_t port = 0;
};
inline constexpr std::uint16_t RAW_PRINT_PORT = 9100;

// The address in a CUPS device URI socket://host[:port][/...][?...] (IPv6 hosts in brackets), or
// nothing for any other URI.
std::optional<NetworkAddress> socket_uri_address(std::string_view device_uri);
// The scheme of a device URI, lower-cased, or "" when it has none: the port kind a message names.
std::string device_uri_scheme(std::string_view device_uri);

// The conditions in a CUPS printer-state-reasons list (keywords separated by commas, each perhaps
// with a severity suffix) and printer-state ("5" is a stopped queue). Nothing when the scheduler
// says nothing about any of them.
std::optional<LabelConditions> cups_reasons_conditions(std::string_view printer_state, std::string_view reasons);

// The conditions in a Windows printer's status bits (PRINTER_STATUS_*). Nothing when no bit speaks
// of them.
std::optional<LabelConditions> windows_status_conditions(std::uint32_t status_bits);
// Whether those bits say the printer is printing now.
bool windows_status_printing(std::uint32_t status_bits);
inline constexpr std::uint32_t WINDOWS_STATUS_PAUSED = 0x1;
inline constexpr std::uint32_t WINDOWS_STATUS_PAPER_OUT = 0x10;
inline constexpr std::uint32_t WINDOWS_STATUS_BUSY = 0x200;
inline constexpr std::uint32_t WINDOWS_STATUS_PRINTING = 0x400;
inline constexpr std::uint32_t WINDOWS_STATUS_NO_TONER = 0x40000;
inline constexpr std::uint32_t WINDOWS_STATUS_DOOR_OPEN = 0x400000;

// Windows Standard TCP/IP ports, through the same PowerShell runner as discovery.
inline constexpr std::string_view POWERSHELL_TCP_PORTS_COMMAND =
    "Get-CimInstance Win32_TCPIPPrinterPort | Select-Object Name,HostAddress,PortNumber,Protocol | "
    "ConvertTo-Json -Compress";
struct TcpPrinterPort {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  bool raw = false;  // Protocol 1; 2 is LPR, which cannot answer
};
result<std::vector<TcpPrinterPort>> tcp_ports_from_powershell_output(const result<ProcessOutput>& run);
// The RAW port of that name (compared without regard to ASCII case, as Windows names are), if any.
std::optional<NetworkAddress> raw_port_address(const std::vector<TcpPrinterPort>& ports, std::string_view port_name);

// The bytes that ask a printer for its status and identity.
inline constexpr std::string_view LABEL_STATUS_QUERY = "~HS~HI";

// Reads the answers to LABEL_STATUS_QUERY: three ~HS strings, then the ~HI one, each
// STX text ETX, followed by CR LF. Line ends and blanks between strings are skipped. Gives nothing
// while the bytes are a correct beginning, an error for bytes that cannot be one.
result<std::optional<LabelAnswer>> read_label_answer(std::string_view bytes);

// Bounds of one query.
inline constexpr std::chrono::milliseconds LABEL_CONNECT_LIMIT{1000};
inline constexpr std::chrono::milliseconds LABEL_ANSWER_LIMIT{3000};
inline constexpr std::size_t LABEL_ANSWER_MAX_BYTES = 4 * 1024;

// Blocking: connects to the address (within LABEL_CONNECT_LIMIT), sends LABEL_STATUS_QUERY and reads
// the answer (all of it within LABEL_ANSWER_LIMIT, at most LABEL_ANSWER_MAX_BYTES). The error says
// why the printer could not be asked.
result<LabelAnswer> ask_label_printer(const NetworkAddress& address);

}  // namespace corvane
