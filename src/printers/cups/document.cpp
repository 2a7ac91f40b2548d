// Documents for printers that render them themselves: CUPS is handed the bytes with their type.
#include "printers/spooler.hpp"

namespace corvane {

result<std::string> print_document(Spooler& spooler, const std::string& printer, DocumentKind kind,
                                   std::string_view document, std::uint32_t copies) {
  spooler.set_document_format(document_mime_type(kind));
  return print_raw(spooler, printer, document, copies);
}

}  // namespace corvane
