#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/blocking.hpp"
#include "printers/printers.hpp"

namespace corvane {
namespace {

constexpr std::string_view DOCUMENT_REFUSED =
    "document (PDF/PNG) printing on Windows requires the installer's bundled renderer; "
    "send RAW label commands (ZPL/EPL) instead";

// Unicode White_Space, the set a name is trimmed of before the blank check.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when every character is white space, i.e. nothing is left once both ends are trimmed.
// Names arrive as valid UTF-8 (they come from JSON text); a byte that does not decode counts as
// a visible character.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<result<std::string>> print_job(PrintJob job) {
  SpoolerFactory factory = make_system_spooler;
  co_return co_await print_job(std::move(job), std::move(factory));
}

boost::asio::awaitable<result<std::string>> print_job(PrintJob job, SpoolerFactory make_spooler) {
  if (is_blank(job.printer)) co_return fail("no printer specified");
  if (job.data.empty()) co_return fail("empty print payload");
  if (job.format == "document") co_return fail(std::string(DOCUMENT_REFUSED));

  std::uint32_t copies = std::max<std::uint32_t>(job.copies, 1);
  // A named lambda: g++ 12 destroys a lambda temporary with non-trivial captures twice when it is
  // created inside a co_await expression.
  auto work = [job = std::move(job), copies, make_spooler = std::move(make_spooler)]() -> result<std::string> {
    auto spooler = make_spooler();
    return print_raw(*spooler, job.printer, job.data, copies);
  };
  auto printed = co_await run_blocking(std::move(work));
  if (!printed) co_return fail("print task panicked: " + printed.error());
  co_return std::move(printed).value();
}

}  // namespace corvane
