#pragma once
// Printers: the printing path (checks, spooler calls, job identifier) and printer discovery.
// The platform is reached only through the seams below: a spooler (Windows: winspool; elsewhere: CUPS)
// and discovery (Windows: PowerShell; elsewhere: CUPS), chosen at build time. The blocking parts
// under the asynchronous entries are in printers/spooler.hpp and printers/discovery.hpp.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/process.hpp"
#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "printers/discovery.hpp"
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

// run_powershell_blocking on the blocking pool.
boost::asio::awaitable<result<ProcessOutput>> run_powershell(std::string command);

boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers_powershell();
boost::asio::awaitable<std::uint32_t> queued_job_count_powershell();

}  // namespace corvane
