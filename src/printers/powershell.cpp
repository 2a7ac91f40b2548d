// Discovery through PowerShell, on the runtime: each run waits on the blocking pool.
#include <string>
#include <utility>

#include "common/blocking.hpp"
#include "printers/printers.hpp"

namespace corvane {

boost::asio::awaitable<result<ProcessOutput>> run_powershell(std::string command) {
  // The work refers to the command in this frame: g++ 12 destroys a capturing temporary inside a
  // co_await expression twice, so the closure holds nothing that needs destroying.
  auto run = co_await run_blocking([&command] { return run_powershell_blocking(command); });
  if (!run) co_return fail(run.error());
  co_return std::move(run).value();
}

boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers_powershell() {
  co_return printers_from_powershell_output(co_await run_powershell(std::string(POWERSHELL_PRINTERS_COMMAND)));
}

boost::asio::awaitable<std::uint32_t> queued_job_count_powershell() {
  co_return queued_count_from_output(co_await run_powershell(std::string(POWERSHELL_QUEUED_JOBS_COMMAND)));
}

}  // namespace corvane
