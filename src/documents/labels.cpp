// A whole label job: every page of the document as commands, the document `copies` times over.
#include <string>
#include <string_view>
#include <vector>

#include "documents/documents.hpp"

namespace corvane {
namespace {

std::string label_of(const Bitmap& page, LabelLanguage language) {
  return language == LabelLanguage::epl ? epl_label(page) : zpl_label(page);
}

// The bound written in whole MiB: 256 MiB gives "256 MiB".
std::string too_many_bytes() {
  return "the labels of this document take more than " + std::to_string(MAX_LABEL_COMMANDS_BYTES / (1024 * 1024)) +
         " MiB";
}

// The labels of one copy, then the copies: the same commands repeated, never rendered again.
result<std::string, DocumentError> repeated(std::vector<std::string> labels, std::uint32_t copies) {
  std::size_t one = 0;
  for (const auto& label : labels) one += label.size();
  // A count of 0 prints one copy, and it keeps the division below from dividing by zero.
  if (copies == 0) copies = 1;
  // Dividing the bound rather than multiplying keeps one * copies from overflowing: a 3 MiB copy
  // with 100 copies meets 256/100 ≈ 2.56 MiB and is refused.
  if (one > MAX_LABEL_COMMANDS_BYTES / copies) return fail_with(DocumentError{too_many_bytes(), false});
  std::string out;
  out.reserve(one * copies);
  for (std::uint32_t copy = 0; copy < copies; ++copy) {
    for (const auto& label : labels) out += label;
  }
  return out;
}

}  // namespace

result<std::string, DocumentError> label_commands(DocumentKind kind, std::string_view document,
                                                  const LabelSettings& settings, std::uint32_t copies) {
  std::vector<std::string> labels;
  // A PNG is one page at one dot per pixel, so settings.dpi is not used and no renderer is needed.
  if (kind == DocumentKind::png) {
    auto page = read_png(document);
    if (!page) return fail_with(DocumentError{std::move(page).error(), false});
    labels.push_back(label_of(page.value(), settings.language));
    return repeated(std::move(labels), copies);
  }
  std::size_t bytes = 0;
  // The running total is checked after each page, so an oversized document stops the renderer as
  // soon as one copy passes the bound; render_pdf hands this error back.
  PageSink sink = [&](Bitmap&& page) -> result<ok_t> {
    labels.push_back(label_of(page, settings.language));
    bytes += labels.back().size();
    if (bytes > MAX_LABEL_COMMANDS_BYTES) return fail(too_many_bytes());
    return ok_t{};
  };
  auto rendered = render_pdf(document, settings.dpi, sink);
  // render_pdf's error is already a DocumentError and keeps its no_renderer flag.
  if (!rendered) return fail_with(std::move(rendered).error());
  return repeated(std::move(labels), copies);
}

}  // namespace corvane
