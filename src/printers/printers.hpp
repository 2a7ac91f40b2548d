#pragma once
// Printers: the printing path (checks, spooler calls, job identifier) and printer discovery.
// The platform is reached only through the seams below: a spooler (Windows: winspool; elsewhere: CUPS)
// and discovery (Windows: PowerShell; elsewhere: CUPS), chosen at build time.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "jobs/jobs.hpp"

namespace corvane {

// ---------------------------------------------------------------------------------------------
// Printing

// The seven spooler operations and the last error, for one printer handle. One object serves one
// print on one blocking worker and is never shared. After a successful open the handle stays valid
// until close, whatever fails in between.
class Spooler {
 public:
  virtual ~Spooler() = default;
  virtual bool open(const std::string& printer) = 0;
  // Starts the RAW document "Corvane Label" that will hold `pages` pages; gives the spooler's job
  // number, 0 on failure. Windows needs no page count; CUPS sends each page as one document of the
  // job and must mark the last one when it starts it.
  virtual std::uint32_t start_doc(std::uint32_t pages) = 0;
  virtual bool start_page() = 0;
  // Writes the whole payload in one call; `written` is what the spooler says it took.
  virtual bool write(std::string_view data, std::uint32_t& written) = 0;
  virtual bool end_page() = 0;
  virtual bool end_doc() = 0;
  virtual void close() = 0;
  // The text for the error of the call that just failed (Windows: os_error_text of GetLastError; CUPS: CUPS's reason).
  virtual std::string last_error_text() = 0;
};

using SpoolerFactory = std::function<std::unique_ptr<Spooler>()>;

// The platform's spooler.
std::unique_ptr<Spooler> make_system_spooler();

// Blocking: one document of `copies` pages through `spooler`; gives "<printer>-<job number>".
result<std::string> print_raw(Spooler& spooler, const std::string& printer, std::string_view data,
                              std::uint32_t copies);

// The checks, then print_raw on the blocking pool. The factory is for tests.
boost::asio::awaitable<result<std::string>> print_job(PrintJob job);
boost::asio::awaitable<result<std::string>> print_job(PrintJob job, SpoolerFactory make_spooler);

// Windows error texts, portable so they are tested everywhere.
std::uint32_t hresult_from_win32(std::int32_t code);
// "<message> (0xXXXXXXXX)" with trailing white space of the message removed, or "0xXXXXXXXX" alone
// when there is no message.
std::string format_os_error(std::uint32_t hresult, std::optional<std::string> message);

// ---------------------------------------------------------------------------------------------
// Discovery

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

// The platform's discovery (Windows: PowerShell; elsewhere: CUPS). Every call asks afresh; calls may
// run at the same time. queued_job_count counts the jobs waiting in all queues and never fails
// (0 when the system cannot be asked).
boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers();
boost::asio::awaitable<std::uint32_t> queued_job_count();

// Discovery through PowerShell: the Windows backend, portable so that its rules are tested
// everywhere (with a stand-in program named "powershell").
inline constexpr std::string_view POWERSHELL_PRINTERS_COMMAND =
    "Get-CimInstance -ClassName Win32_Printer | Select-Object Name,Default,WorkOffline,PrinterState,PortName | "
    "ConvertTo-Json -Compress";
inline constexpr std::string_view POWERSHELL_QUEUED_JOBS_COMMAND =
    "@(Get-Printer | ForEach-Object { Get-PrintJob -PrinterName $_.Name -ErrorAction SilentlyContinue }).Count";

// "powershell -NoProfile -NonInteractive -Command <command>", run to its end on the blocking pool.
// The error is the system's description of why it could not be started.
boost::asio::awaitable<result<ProcessOutput>> run_powershell(std::string command);

// One run of the printer-list command turned into printers, or the error text for it.
result<std::vector<PrinterInfo>> printers_from_powershell_output(const result<ProcessOutput>& run);
// One run of the waiting-jobs command turned into a count; 0 for anything but a plain number.
std::uint32_t queued_count_from_output(const result<ProcessOutput>& run);

boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers_powershell();
boost::asio::awaitable<std::uint32_t> queued_job_count_powershell();

// {"connection","is_default","is_label_printer","name","state"}
json printer_json(const PrinterInfo& printer);
json printers_json(const std::vector<PrinterInfo>& printers);

}  // namespace corvane
