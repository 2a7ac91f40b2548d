// The document's kind, the request's label settings and the resolution chain.
#include <array>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "documents/documents.hpp"

namespace corvane {
namespace {

constexpr std::string_view PDF_SIGNATURE = "%PDF-";
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
constexpr std::array<std::uint32_t, 4> DPI_VALUES = {152, 203, 300, 600};

}  // namespace

// The format is checked before the bytes, so a request saying "png" is taken as PNG even when its
// bytes begin with "%PDF-"; any other format, not only "document" or "", falls through to the
// signatures, which must sit at the very start.
result<DocumentKind> document_kind(std::string_view format, std::string_view bytes) {
  const std::string lower = ascii_lower(format);
  if (lower == "pdf") return DocumentKind::pdf;
  if (lower == "png") return DocumentKind::png;
  if (bytes.starts_with(PDF_SIGNATURE)) return DocumentKind::pdf;
  if (bytes.starts_with(PNG_SIGNATURE)) return DocumentKind::png;
  return fail(std::string(UNKNOWN_DOCUMENT));
}

result<ok_t> check_dpi(std::uint32_t dpi) {
  // 0 means the request gave none and passes here; label_dpi later picks the resolution from the
  // printer or the default.
  if (dpi == 0) return ok_t{};
  for (std::uint32_t allowed : DPI_VALUES) {
    if (dpi == allowed) return ok_t{};
  }
  return fail(std::string(DPI_REFUSAL));
}

result<std::optional<LabelLanguage>> read_language(std::string_view language) {
  if (language.empty()) return std::optional<LabelLanguage>();
  const std::string lower = ascii_lower(language);
  if (lower == "zpl") return std::optional<LabelLanguage>(LabelLanguage::zpl);
  if (lower == "epl") return std::optional<LabelLanguage>(LabelLanguage::epl);
  return fail(std::string(LANGUAGE_REFUSAL));
}

// A substring search of the lower-cased name, trying DPI_VALUES in order, so the first listed
// value found wins: "Zebra 300DPI" gives 300.
std::uint32_t named_dpi(std::string_view printer) {
  const std::string lower = ascii_lower(printer);
  for (std::uint32_t dpi : DPI_VALUES) {
    if (lower.find(std::to_string(dpi) + "dpi") != std::string::npos) return dpi;
  }
  return 0;
}

std::uint32_t label_dpi(std::uint32_t requested, std::string_view printer, std::uint32_t reported) {
  if (requested != 0) return requested;
  if (const std::uint32_t named = named_dpi(printer); named != 0) return named;
  // The printer's own figure is taken as given, without a check against DPI_VALUES: a reported 406
  // stays 406.
  if (reported != 0) return reported;
  return DEFAULT_DPI;
}

LabelLanguage label_language(std::optional<LabelLanguage> requested, std::string_view printer) {
  if (requested) return *requested;
  // Any name holding "epl" as a substring picks EPL, so "Zebra LP2844 EPL2" gives EPL and a name
  // without it gives ZPL.
  return ascii_lower(printer).find("epl") != std::string::npos ? LabelLanguage::epl : LabelLanguage::zpl;
}

std::string_view document_mime_type(DocumentKind kind) {
  // Any kind other than pdf gives image/png.
  return kind == DocumentKind::pdf ? "application/pdf" : "image/png";
}

}  // namespace corvane
