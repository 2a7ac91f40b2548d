#include "main/submit_print.hpp"

#include "main/job_watcher.hpp"
#include "printers/printers.hpp"

namespace corvane {

boost::asio::awaitable<result<std::string, PrintFailure>> submit_print(PrintJob job) {
  // The history shares the payload with the job being printed: a reference, not a copy.
  Payload data = job.data;
  std::string printer = job.printer;
  std::string format = job.format;
  const auto copies = job.copies;
  auto printed = co_await print_job(std::move(job));
  if (printed) {
    const auto spooler_job = spooler_job_number(printed.value(), printer);
    record_job(printed.value(), std::move(printer), copies, std::move(format), std::move(data), spooler_job);
    wake_job_watcher();
  }
  co_return printed;
}

}  // namespace corvane
