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
  // Starts the RAW document "Corvane Label"; gives the spooler's job number, 0 on failure.
  virtual std::uint32_t start_doc() = 0;
  virtual bool start_page() = 0;
  // Writes the whole payload in one call; `written` is what the spooler says it took.
  virtual bool write(std::string_view data, std::uint32_t& written) = 0;
  virtual bool end_page() = 0;
  virtual bool end_doc() = 0;
  virtual void close() = 0;
  // The text for the error of the call that just failed (Windows: os_error_text of GetLastError).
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

extern const std::array<std::string_view, 30> label_keywords;
bool is_label_printer_name(std::string_view name);

// The platform's discovery.
boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers();
boost::asio::awaitable<std::uint32_t> queued_job_count();

// {"connection","is_default","is_label_printer","name","state"}
json printer_json(const PrinterInfo& printer);
json printers_json(const std::vector<PrinterInfo>& printers);

}  // namespace corvane
