#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "documents/documents.hpp"
#include "printers/printers.hpp"

namespace corvane {
namespace {

// The commands of a label printer for the whole document (pages × copies labels), made in the
// rendering lane so that raw prints never wait behind a render.
boost::asio::awaitable<result<std::string, PrintFailure>> label_job(const PrintJob& job, DocumentKind kind,
                                                                    std::uint32_t copies) {
  auto requested = read_language(job.language);
  if (!requested) co_return fail_with(PrintFailure{400, std::move(requested).error()});
  LabelSettings settings;
  settings.language = label_language(requested.value(), job.printer);
  // What the printer reports of its own resolution is not asked yet: 0, unknown.
  settings.dpi = label_dpi(job.dpi, job.printer, 0);
  // Named: CO_AWAIT_TEMPORARIES (common/blocking.hpp).
  auto work = [document = job.data, kind, settings, copies] {
    return label_commands(kind, document.view(), settings, copies);
  };
  auto rendering = run_blocking(BlockingLane::rendering, std::move(work));
  auto made = co_await std::move(rendering);
  if (!made) co_return fail_with(PrintFailure{500, "print task panicked: " + made.error()});
  auto commands = std::move(made).value();
  if (!commands) {
    const DocumentError& why = commands.error();
    co_return fail_with(PrintFailure{why.no_renderer ? 500u : 400u, why.text});
  }
  co_return std::move(commands).value();
}

}  // namespace

boost::asio::awaitable<result<std::string, PrintFailure>> print_job(PrintJob job) {
  SpoolerFactory factory = make_system_spooler;
  co_return co_await print_job(std::move(job), std::move(factory));
}

boost::asio::awaitable<result<std::string, PrintFailure>> print_job(PrintJob job, SpoolerFactory make_spooler) {
  if (trim_white_space(job.printer).empty()) co_return fail_with(PrintFailure{500, "no printer specified"});
  if (job.data.empty()) co_return fail_with(PrintFailure{500, "empty print payload"});

  std::uint32_t copies = std::max<std::uint32_t>(job.copies, 1);
  std::optional<DocumentKind> document;
  if (job.format == "document") {
    auto kind = document_kind(job.document_format, job.data);
    if (!kind) co_return fail_with(PrintFailure{400, std::move(kind).error()});
    if (is_label_printer_name(job.printer)) {
      auto making = label_job(job, kind.value(), copies);  // named: CO_AWAIT_TEMPORARIES
      auto commands = co_await std::move(making);
      if (!commands) co_return fail_with(std::move(commands).error());
      // One spooler document of one page holds every label.
      job.data = std::move(commands).value();
      copies = 1;
    } else {
      document = kind.value();
    }
  }

  std::string printer = job.printer;
  // Named: CO_AWAIT_TEMPORARIES (common/blocking.hpp).
  auto work = [job = std::move(job), copies, document, make_spooler = std::move(make_spooler)]() -> result<std::string> {
    auto spooler = make_spooler();
    if (document) return print_document(*spooler, job.printer, *document, job.data, copies);
    return print_raw(*spooler, job.printer, job.data, copies);
  };
  // Grouped by printer: prints to one that never answers hold only a few threads of the lane.
  auto printing = run_blocking_in_group(BlockingLane::printing, std::move(printer), std::move(work));
  auto printed = co_await std::move(printing);
  if (!printed) co_return fail_with(PrintFailure{500, "print task panicked: " + printed.error()});
  auto outcome = std::move(printed).value();
  if (!outcome) co_return fail_with(PrintFailure{500, std::move(outcome).error()});
  co_return std::move(outcome).value();
}

}  // namespace corvane
