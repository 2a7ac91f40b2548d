#pragma once
// Printers: the printing path (checks, spooler calls, job identifier) and printer discovery.
// The platform is reached only through the seams below: a spooler (Windows: winspool; elsewhere: CUPS)
// and discovery (Windows: PowerShell; elsewhere: CUPS), chosen at build time. The blocking parts
// under the asynchronous entries are in printers/spooler.hpp and printers/discovery.hpp.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/process.hpp"
#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "printers/discovery.hpp"
#include "printers/label_status.hpp"
#include "printers/spooler.hpp"

namespace corvane {

// ---------------------------------------------------------------------------------------------
// Printing

// Why a print did not happen, with the HTTP status the local server answers it with: 400 when the
// client's document is at fault (unknown, broken, encrypted, past a bound), 500 otherwise.
struct PrintFailure {
  unsigned status = 500;
  std::string text;
};

// The checks, then the job on the blocking pool: RAW jobs through print_raw; documents for label
// printers made into their commands in the rendering lane (one RAW document of pages × copies labels),
// for other printers through print_document. The factory is for tests.
boost::asio::awaitable<result<std::string, PrintFailure>> print_job(PrintJob job);
boost::asio::awaitable<result<std::string, PrintFailure>> print_job(PrintJob job, SpoolerFactory make_spooler);

// ---------------------------------------------------------------------------------------------
// Discovery

// The platform's discovery (Windows: PowerShell; elsewhere: CUPS). Every call asks afresh; calls may
// run at the same time. queued_job_count counts the jobs waiting in all queues and never fails
// (0 when the system cannot be asked).
boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers();
boost::asio::awaitable<std::uint32_t> queued_job_count();

// The PowerShell discovery that list_printers and queued_job_count are on Windows.
boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers_powershell();
boost::asio::awaitable<std::uint32_t> queued_job_count_powershell();

// ---------------------------------------------------------------------------------------------
// Status

// How long a printer's status is given to every caller before the printer is asked again.
inline constexpr std::chrono::milliseconds PRINTER_STATUS_KEEP{2000};

// The status of the printer that discovery lists as `name`, or nothing when it lists none by that
// name; the error is discovery's. A network label printer is asked (printers/label_status.hpp) in a
// lane of its own, one query at a time per printer; others read what the spooler says. Never asks a
// printer that is printing.
boost::asio::awaitable<result<std::optional<PrinterStatus>>> printer_status(std::string name);

// The resolution the printer reports, 0 when unknown: what it answers now (an answer kept from the
// last 2 s, or one query within its bounds), or else, when it is printing or does not answer, the
// last one it reported.
boost::asio::awaitable<int> reported_dpi(std::string name);

// The address a printer's port sends to, when it is a raw network port (CUPS: a socket:// device
// URI; Windows: a Standard TCP/IP port with the RAW protocol, read through PowerShell).
boost::asio::awaitable<result<std::optional<NetworkAddress>>> network_address_of(const PrinterInfo& printer);
boost::asio::awaitable<result<std::optional<NetworkAddress>>> network_address_powershell(const PrinterInfo& printer);

}  // namespace corvane
