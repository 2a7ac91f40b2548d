#pragma once
// Printer discovery below the runtime: the printer record, the label keywords, the JSON form and the
// PowerShell rules, plain blocking code with no asynchronous parts, so that the Windows side can be
// built and tested on its own.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "printers/label_status.hpp"

namespace corvane {

struct PrinterInfo {
  std::string name;
  std::string state;       // "idle" or "stopped"
  std::string connection;  // "usb", "network", "other" or "unknown"
  bool is_default = false;
  bool is_label_printer = false;
  // For the status query only, never in the JSON form: the device URI (CUPS) or port name (Windows);
  // what the spooler says of the printer's conditions, if anything; whether it is printing now.
  std::string port;
  std::optional<LabelConditions> spooler_conditions;
  bool printing = false;
};

// Tried in this order; a name is a label printer's when its lower-cased form contains one of them.
extern const std::array<std::string_view, 30> label_keywords;
bool is_label_printer_name(std::string_view name);

// Discovery through PowerShell: the Windows backend, portable so that its rules are tested
// everywhere (with a stand-in program named "powershell").
inline constexpr std::string_view POWERSHELL_PRINTERS_COMMAND =
    "Get-CimInstance -ClassName Win32_Printer | Select-Object Name,Default,WorkOffline,PrinterState,PortName | "
    "ConvertTo-Json -Compress";
inline constexpr std::string_view POWERSHELL_QUEUED_JOBS_COMMAND =
    "@(Get-Printer | ForEach-Object { Get-PrintJob -PrinterName $_.Name -ErrorAction SilentlyContinue }).Count";

// Blocking: "powershell -NoProfile -NonInteractive -Command <command>", run to its end. The error is
// the system's description of why it could not be started.
result<ProcessOutput> run_powershell_blocking(const std::string& command);

// One run of the printer-list command turned into printers, or the error text for it.
result<std::vector<PrinterInfo>> printers_from_powershell_output(const result<ProcessOutput>& run);
// One run of the waiting-jobs command turned into a count; 0 for anything but a plain number.
std::uint32_t queued_count_from_output(const result<ProcessOutput>& run);

// How long a CUPS queue's device may be "connecting-to-device" before the queue counts as stopped.
inline constexpr std::chrono::seconds CUPS_CONNECTING_LIMIT{30};

// A CUPS queue's state from its printer-state ("5" is stopped) and printer-state-reasons (keywords
// separated by commas): "stopped" when the scheduler has stopped the queue or its device reports
// itself unreachable (offline, with or without a severity suffix such as offline-report), or has
// been connecting-to-device for longer than CUPS_CONNECTING_LIMIT; otherwise "idle".
std::string cups_queue_state(std::string_view printer_state, std::string_view state_reasons,
                             std::chrono::steady_clock::duration connecting_for);
// Whether a printer-state-reasons list holds `keyword`, bare or with a severity suffix (-report,
// -warning, -error).
bool cups_reasons_have(std::string_view state_reasons, std::string_view keyword);
// Whether the reasons hold connecting-to-device.
bool cups_reasons_connecting(std::string_view state_reasons);

// {"connection","is_default","is_label_printer","name","state"}
json printer_json(const PrinterInfo& printer);
json printers_json(const std::vector<PrinterInfo>& printers);

}  // namespace corvane
