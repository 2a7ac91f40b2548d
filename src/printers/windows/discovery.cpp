// Windows discovery asks PowerShell; the rules live with the portable PowerShell code.
#include "printers/printers.hpp"

namespace corvane {

boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers() {
  co_return co_await list_printers_powershell();
}

boost::asio::awaitable<std::uint32_t> queued_job_count() { co_return co_await queued_job_count_powershell(); }

boost::asio::awaitable<result<std::optional<NetworkAddress>>> network_address_of(const PrinterInfo& printer) {
  co_return co_await network_address_powershell(printer);
}

}  // namespace corvane
