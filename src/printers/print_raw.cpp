// print_raw: one spooler document of one page per copy, and the job identifier.
#include <cstdint>
#include <string>
#include <string_view>

#include "printers/spooler.hpp"

namespace corvane {
namespace {

// Everything between a successful open and the close.
result<std::string> print_document(Spooler& spooler, const std::string& printer, std::string_view data,
                                   std::uint32_t copies) {
  std::uint32_t job_number = spooler.start_doc(copies);
  if (job_number == 0) return fail("StartDocPrinter failed");
  for (std::uint32_t page = 0; page < copies; ++page) {
    if (!spooler.start_page()) return fail("StartPagePrinter failed: " + spooler.last_error_text());
    std::uint32_t written = 0;
    if (!spooler.write(data, written) || written != data.size()) return fail("WritePrinter did not write all bytes");
    if (!spooler.end_page()) return fail("EndPagePrinter failed: " + spooler.last_error_text());
  }
  if (!spooler.end_doc()) return fail("EndDocPrinter failed: " + spooler.last_error_text());
  return printer + "-" + std::to_string(job_number);
}

}  // namespace

result<std::string> print_raw(Spooler& spooler, const std::string& printer, std::string_view data,
                              std::uint32_t copies) {
  if (!spooler.open(printer)) return fail("OpenPrinter failed: " + spooler.last_error_text());
  auto printed = print_document(spooler, printer, data, copies);
  // After a failure the page and the document are left as they are: closing is the only clean-up.
  spooler.close();
  return printed;
}

}  // namespace corvane
