#pragma once
// Documents: PDF and PNG jobs made into label printer commands (ZPL or EPL), one label per page.
// A document comes from any web page and is hostile input: every size is bounded before memory is
// taken for it. PNG is read in the agent with size and chunk limits; PDF pages are rendered by a
// separate program (pdftoppm) under a memory and a time limit, never by code linked into the agent.
// Blocking throughout: the print path runs it in the rendering lane of the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane {

enum class DocumentKind : std::uint8_t { pdf, png };
enum class LabelLanguage : std::uint8_t { zpl, epl };

// Bounds on one document.
inline constexpr std::uint32_t MAX_DOCUMENT_PAGES = 100;
inline constexpr std::uint64_t MAX_PAGE_DOTS = 40'000'000;
inline constexpr std::uint32_t MAX_PAGE_SIDE = 20'000;
// What one run of the renderer may take: its address space and its wall-clock time.
inline constexpr std::uint64_t RENDERER_MEMORY_LIMIT = 256ull * 1024 * 1024;
inline constexpr std::chrono::seconds RENDERER_TIME_LIMIT{30};
// The label commands of one job, all pages and copies together.
inline constexpr std::size_t MAX_LABEL_COMMANDS_BYTES = 256ull * 1024 * 1024;

inline constexpr std::string_view UNKNOWN_DOCUMENT = "unknown document type: send a PDF, a PNG or format raw";
// The answer when no renderer is installed, kept word for word for callers that relied on it.
inline constexpr std::string_view NO_RENDERER =
    "document (PDF/PNG) printing on Windows requires the installer's bundled renderer; "
    "send RAW label commands (ZPL/EPL) instead";

// The resolutions a request may ask for, and the one used when nothing tells.
inline constexpr std::uint32_t DEFAULT_DPI = 203;
inline constexpr std::string_view DPI_REFUSAL = "invalid dpi: use 152, 203, 300 or 600";
inline constexpr std::string_view LANGUAGE_REFUSAL = "invalid language: use \"zpl\" or \"epl\"";

// Why a document was not made into a job. `no_renderer`: the document needs the renderer and it is
// not installed (the server answers 500 with NO_RENDERER); otherwise the document itself is at fault
// (broken, encrypted, past a bound), which the server answers with 400 and `text`.
struct DocumentError {
  std::string text;
  bool no_renderer = false;
};

// The kind of a document from its request format ("pdf" or "png" in any letter case name it; "document"
// or "" take it from the first bytes: "%PDF-", the PNG signature). The error is UNKNOWN_DOCUMENT.
result<DocumentKind> document_kind(std::string_view format, std::string_view bytes);

// A request's `dpi` (0: not given; else one of 152, 203, 300, 600; error DPI_REFUSAL) and `language`
// (empty: not given; "zpl" or "epl" in any letter case; error LANGUAGE_REFUSAL).
result<ok_t> check_dpi(std::uint32_t dpi);
result<std::optional<LabelLanguage>> read_language(std::string_view language);

// The resolution for a label printer: the request's (0: none), else the printer's name ("152dpi",
// "203dpi", "300dpi", "600dpi", any letter case), else what the printer reports of itself (0:
// unknown), else DEFAULT_DPI.
std::uint32_t label_dpi(std::uint32_t requested, std::string_view printer, std::uint32_t reported);
// The resolution a printer's name gives ("203dpi", ...), 0 when it gives none.
std::uint32_t named_dpi(std::string_view printer);
// The language for a label printer: the request's, else EPL when the name holds "epl" (any case), else ZPL.
LabelLanguage label_language(std::optional<LabelLanguage> requested, std::string_view printer);

// One page in black and white, one bit per dot, rows padded to whole bytes, the first dot of a row in
// the high bit of its first byte. A set bit prints a dot.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bits;

  std::size_t row_bytes() const { return (static_cast<std::size_t>(width) + 7) / 8; }
  bool dot(std::uint32_t x, std::uint32_t y) const {
    return (bits[y * row_bytes() + x / 8] >> (7 - x % 8)) & 1u;
  }
};

// A PNG, one pixel per dot: luminance below half prints, transparent pixels are laid over white, no
// dithering. The error says what is wrong with the image (broken, past the size bounds).
result<Bitmap> read_png(std::string_view bytes);

// Every page of a PDF rendered at `dpi` at its real size, in black and white as read_png makes them,
// handed to `page` one at a time in order (only one page is held at once). `page` may refuse to go on
// by returning an error, which render_pdf then gives. Gives the number of pages.
using PageSink = std::function<result<ok_t>(Bitmap&&)>;
result<std::uint32_t, DocumentError> render_pdf(std::string_view bytes, std::uint32_t dpi, const PageSink& page);

// The renderer program: Linux, pdftoppm on PATH; Windows, pdftoppm.exe beside the agent. Empty when
// it cannot be found. CORVANE_PDFTOPPM, when set, names it instead (tests use it).
std::filesystem::path renderer_program();

// One label of one page.
// ZPL: ^XA^PW<w>^LL<h>^FO0,0^GFA,<n>,<n>,<bytes per row>,:Z64:<base64 of zlib data>:<crc>^FS^XZ
// where <crc> is CRC-16/XMODEM of the Base64 text, as four upper-case hex digits.
// EPL: N, q<w>, GW0,0,<bytes per row>,<h>,<rows>, P1 (lines ended by CR LF; a 0 bit prints there).
std::string zpl_label(const Bitmap& page);
std::string epl_label(const Bitmap& page);
// CRC-16/XMODEM: polynomial 0x1021, start 0, no reflection ("123456789" gives 0x31C3).
std::uint16_t crc16_xmodem(std::string_view bytes);

struct LabelSettings {
  LabelLanguage language = LabelLanguage::zpl;
  std::uint32_t dpi = DEFAULT_DPI;
};

// The commands of a whole label job in one text: every page of the document, the document `copies`
// times over (pages × copies labels, collated). A PNG prints one pixel per dot whatever the dpi.
result<std::string, DocumentError> label_commands(DocumentKind kind, std::string_view document,
                                                  const LabelSettings& settings, std::uint32_t copies);

// The MIME type a spooler that renders documents itself is given: application/pdf, image/png.
std::string_view document_mime_type(DocumentKind kind);

}  // namespace corvane
