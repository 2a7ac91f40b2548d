#pragma once
// Printer discovery below the runtime: the printer record, the label keywords, the JSON form and the
// PowerShell rules, plain blocking code with no asynchronous parts, so that the Windows side can be
// built and tested on its own.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"

namespace corvane {

struct PrinterInfo {
  std::string name;
  std::string state;       // "idle" or "stopped"
  std::string connection;  // "usb", "network", "other" or "unknown"
  bool is_default = false;
  bool is_label_printer = false;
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

// {"connection","is_default","is_label_printer","name","state"}
json printer_json(const PrinterInfo& printer);
json printers_json(const std::vector<PrinterInfo>& printers);

}  // namespace corvane
