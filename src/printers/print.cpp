#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "printers/printers.hpp"

namespace corvane {
namespace {

constexpr std::string_view DOCUMENT_REFUSED =
    "document (PDF/PNG) printing on Windows requires the installer's bundled renderer; "
    "send RAW label commands (ZPL/EPL) instead";

}  // namespace

boost::asio::awaitable<result<std::string>> print_job(PrintJob job) {
  SpoolerFactory factory = make_system_spooler;
  co_return co_await print_job(std::move(job), std::move(factory));
}

boost::asio::awaitable<result<std::string>> print_job(PrintJob job, SpoolerFactory make_spooler) {
  if (trim_white_space(job.printer).empty()) co_return fail("no printer specified");
  if (job.data.empty()) co_return fail("empty print payload");
  if (job.format == "document") co_return fail(std::string(DOCUMENT_REFUSED));

  std::uint32_t copies = std::max<std::uint32_t>(job.copies, 1);
  // The spoolers match queue names without regard to case, so one printer spelt two ways is one group.
  std::string group = ascii_lower(job.printer);
  // Named: CO_AWAIT_TEMPORARIES (common/blocking.hpp).
  auto work = [job = std::move(job), copies, make_spooler = std::move(make_spooler)]() -> result<std::string> {
    auto spooler = make_spooler();
    return print_raw(*spooler, job.printer, job.data, copies);
  };
  // Grouped by printer: prints to one that never answers hold only a few threads of the lane.
  auto printed = co_await run_blocking_in_group(BlockingLane::printing, std::move(group), std::move(work));
  if (!printed) co_return fail("print task panicked: " + printed.error());
  co_return std::move(printed).value();
}

}  // namespace corvane
