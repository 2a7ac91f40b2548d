// Documents for printers with a driver: each page rendered at the resolution the driver reports and
// drawn with GDI (StartDocW, StartPage, StretchDIBits, EndPage, EndDoc), one spooler job with one
// page per document page.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/windows/text.hpp"
#include "documents/documents.hpp"
#include "printers/spooler.hpp"

namespace corvane {
namespace {

// The highest resolution a page is rendered at. A driver may report 1200 or 2400 dpi, where a letter
// page would pass the bound on dots per page; StretchDIBits scales up what is rendered at this one.
constexpr int MAX_DRIVER_DPI = 600;

// A printer's device context, deleted on every way out.
class PrinterDc {
 public:
  explicit PrinterDc(HDC dc) : dc_(dc) {}
  PrinterDc(const PrinterDc&) = delete;
  PrinterDc& operator=(const PrinterDc&) = delete;
  ~PrinterDc() {
    if (dc_ != nullptr) DeleteDC(dc_);
  }
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// The driver's settings for `printer` with `copies` collated copies, when the driver makes copies
// itself; empty when it cannot (then the document is drawn that many times).
std::vector<BYTE> copies_devmode(const std::wstring& printer, std::uint32_t copies) {
  if (copies <= 1) return {};
  const DWORD most = DeviceCapabilitiesW(printer.c_str(), nullptr, DC_COPIES, nullptr, nullptr);
  if (most == static_cast<DWORD>(-1) || most < copies) return {};
  HANDLE handle = nullptr;
  std::wstring name = printer;
  if (!OpenPrinterW(name.data(), &handle, nullptr)) return {};
  std::vector<BYTE> mode;
  const LONG size = DocumentPropertiesW(nullptr, handle, name.data(), nullptr, nullptr, 0);
  if (size >= static_cast<LONG>(sizeof(DEVMODEW))) {
    mode.resize(static_cast<std::size_t>(size));
    auto* devmode = reinterpret_cast<DEVMODEW*>(mode.data());
    if (DocumentPropertiesW(nullptr, handle, name.data(), devmode, nullptr, DM_OUT_BUFFER) == IDOK &&
        (devmode->dmFields & DM_COPIES) != 0) {
      devmode->dmCopies = static_cast<short>(copies);
      devmode->dmFields |= DM_COPIES;
      devmode->dmCollate = DMCOLLATE_TRUE;
      devmode->dmFields |= DM_COLLATE;
    } else {
      mode.clear();
    }
  }
  ClosePrinter(handle);
  return mode;
}

// One page drawn on the device from the top-left corner of its printable area, keeping its proportions.
// A rendered PDF page has a real size, `device_dots_per_dot` device dots for each of its dots, and is
// shrunk only when it does not fit; an image has none and is fitted to the printable area.
result<ok_t> draw_page(HDC dc, const Bitmap& page, std::optional<double> device_dots_per_dot) {
  if (page.width == 0 || page.height == 0) return fail("an empty page");
  // Device-independent bitmap rows are whole 32-bit words; the bitmap's are whole bytes.
  const std::size_t row = page.row_bytes();
  const std::size_t stride = (row + 3) / 4 * 4;
  std::vector<std::uint8_t> bits(stride * page.height, 0);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    std::memcpy(bits.data() + y * stride, page.bits.data() + y * row, row);
  }
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[2];
  } info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = static_cast<LONG>(page.width);
  info.header.biHeight = -static_cast<LONG>(page.height);  // rows from the top
  info.header.biPlanes = 1;
  info.header.biBitCount = 1;
  info.header.biCompression = BI_RGB;
  info.header.biClrUsed = 2;
  info.colours[0] = RGBQUAD{255, 255, 255, 0};  // a clear bit: paper
  info.colours[1] = RGBQUAD{0, 0, 0, 0};        // a set bit prints

  const double area_w = GetDeviceCaps(dc, HORZRES);
  const double area_h = GetDeviceCaps(dc, VERTRES);
  if (area_w <= 0 || area_h <= 0) return fail("the printer's driver reports no printable area");
  const double fit = std::min(area_w / page.width, area_h / page.height);
  const double scale = device_dots_per_dot ? std::min(*device_dots_per_dot, fit) : fit;
  const int width = std::max(1, static_cast<int>(page.width * scale));
  const int height = std::max(1, static_cast<int>(page.height * scale));

  if (StartPage(dc) <= 0) return fail("StartPage failed: " + os_error_text(GetLastError()));
  SetStretchBltMode(dc, COLORONCOLOR);
  const int drawn = StretchDIBits(dc, 0, 0, width, height, 0, 0, static_cast<int>(page.width),
                                  static_cast<int>(page.height), bits.data(),
                                  reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, SRCCOPY);
  if (drawn <= 0) return fail("StretchDIBits failed: " + os_error_text(GetLastError()));
  if (EndPage(dc) <= 0) return fail("EndPage failed: " + os_error_text(GetLastError()));
  return ok_t{};
}

}  // namespace

// GDI prints through a device context of its own; the spooler's handle only tells an unknown printer
// with the same error as a RAW job (and has Wine's spooler learn of the scheduler's queues).
result<std::string> print_document(Spooler& spooler, const std::string& printer, DocumentKind kind,
                                   std::string_view document, std::uint32_t copies) {
  const std::wstring name = to_utf16(printer);
  // Before anything is asked of the printer: a PDF without the renderer, or a broken PNG, makes no job.
  if (kind == DocumentKind::pdf && renderer_program().empty()) return fail(std::string(NO_RENDERER));
  Bitmap image;
  if (kind == DocumentKind::png) {
    auto read = read_png(document);
    if (!read) return fail(read.error());
    image = std::move(*read);
  }
  if (!spooler.open(printer)) return fail("OpenPrinter failed: " + spooler.last_error_text());
  struct Closer {
    Spooler& spooler;
    ~Closer() { spooler.close(); }
  } closer{spooler};

  const std::vector<BYTE> mode = copies_devmode(name, copies);
  const std::uint32_t passes = mode.empty() ? std::max<std::uint32_t>(copies, 1) : 1;
  PrinterDc dc(CreateDCW(L"WINSPOOL", name.c_str(), nullptr,
                         mode.empty() ? nullptr : reinterpret_cast<const DEVMODEW*>(mode.data())));
  if (dc.get() == nullptr) return fail("CreateDC failed: " + os_error_text(GetLastError()));
  const int device_dpi = std::min(GetDeviceCaps(dc.get(), LOGPIXELSX), GetDeviceCaps(dc.get(), LOGPIXELSY));
  if (device_dpi <= 0) return fail("the printer's driver reports no resolution");
  const int dpi = std::min(device_dpi, MAX_DRIVER_DPI);
  const double device_dots_per_dot = static_cast<double>(device_dpi) / dpi;

  wchar_t doc_name[] = L"Corvane Document";
  DOCINFOW doc{};
  doc.cbSize = sizeof doc;
  doc.lpszDocName = doc_name;
  const int job = StartDocW(dc.get(), &doc);
  if (job <= 0) return fail("StartDoc failed: " + os_error_text(GetLastError()));
  // After a failure the job is abandoned whole: nothing of a document half drawn is printed.
  auto abandon = [&](std::string why) -> result<std::string> {
    AbortDoc(dc.get());
    return fail(std::move(why));
  };
  for (std::uint32_t pass = 0; pass < passes; ++pass) {
    if (kind == DocumentKind::png) {
      if (auto drawn = draw_page(dc.get(), image, std::nullopt); !drawn) return abandon(drawn.error());
      continue;
    }
    auto rendered = render_pdf(document, static_cast<std::uint32_t>(dpi),
                               [&](Bitmap&& page) { return draw_page(dc.get(), page, device_dots_per_dot); });
    if (!rendered) {
      return abandon(rendered.error().no_renderer ? std::string(NO_RENDERER) : rendered.error().text);
    }
  }
  if (EndDoc(dc.get()) <= 0) return fail("EndDoc failed: " + os_error_text(GetLastError()));
  return printer + "-" + std::to_string(job);
}

}  // namespace corvane
