// Discovery through PowerShell, on the runtime: each run waits on the blocking pool.
#include <string>
#include <utility>

#include "common/blocking.hpp"
#include "printers/printers.hpp"

namespace corvane {

namespace {

// Each discovery is a child process: concurrent callers share one run. Never destroyed, as callers
// may still wait on the pool's threads at exit.
SharedBlockingRun<result<ProcessOutput>>& shared_run(std::string_view command) {
  using Run = SharedBlockingRun<result<ProcessOutput>>;
  static auto* printers = new Run(BlockingLane::local_reads,
                                  [] { return run_powershell_blocking(std::string(POWERSHELL_PRINTERS_COMMAND)); });
  static auto* queued = new Run(BlockingLane::local_reads,
                                [] { return run_powershell_blocking(std::string(POWERSHELL_QUEUED_JOBS_COMMAND)); });
  static auto* tcp_ports = new Run(BlockingLane::local_reads,
                                   [] { return run_powershell_blocking(std::string(POWERSHELL_TCP_PORTS_COMMAND)); });
  if (command == POWERSHELL_PRINTERS_COMMAND) return *printers;
  return command == POWERSHELL_TCP_PORTS_COMMAND ? *tcp_ports : *queued;
}

result<ProcessOutput> flatten(result<result<ProcessOutput>> run) {
  if (!run) return fail(run.error());
  return std::move(run).value();
}

}  // namespace

boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers_powershell() {
  auto run = co_await shared_run(POWERSHELL_PRINTERS_COMMAND).run();
  co_return printers_from_powershell_output(flatten(std::move(run)));
}

boost::asio::awaitable<std::uint32_t> queued_job_count_powershell() {
  auto run = co_await shared_run(POWERSHELL_QUEUED_JOBS_COMMAND).run();
  co_return queued_count_from_output(flatten(std::move(run)));
}

boost::asio::awaitable<result<std::optional<NetworkAddress>>> network_address_powershell(const PrinterInfo& printer) {
  // USB and empty ports are never TCP/IP ports: no need to ask.
  if (printer.port.empty() || printer.connection == "usb") co_return std::optional<NetworkAddress>();
  auto run = co_await shared_run(POWERSHELL_TCP_PORTS_COMMAND).run();
  auto ports = tcp_ports_from_powershell_output(flatten(std::move(run)));
  if (!ports) co_return fail(ports.error());
  co_return raw_port_address(*ports, printer.port);
}

}  // namespace corvane
