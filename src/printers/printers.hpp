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

// The checks, then print_raw through the platform's spooler on the blocking pool.
boost::asio::awaitable<result<std::string>> print_job(PrintJob job);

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

}  // namespace corvane
