// Documents for printers with a driver: drawn with GDI page by page (StartDocW, StartPage,
// StretchDIBits, EndPage, EndDoc). Until that path is built, such documents are refused as before.
#include "printers/spooler.hpp"

namespace corvane {

result<std::string> print_document(Spooler&, const std::string&, DocumentKind, std::string_view, std::uint32_t) {
  return fail(std::string(NO_RENDERER));
}

}  // namespace corvane
