// PDF pages through the renderer (pdftoppm), a separate program held to a memory and a time limit. It
// reads the document from a private file and writes 8-bit gray pages (PGM) one after another to a
// pipe; each page's size is checked from its header before any of its rows are kept, and the rows are
// turned into black and white as they arrive, so only one page's bits are ever held.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/process.hpp"
#include "documents/documents.hpp"
#include "documents/private_file.hpp"
#include "documents/raster.hpp"

namespace corvane {
namespace {

// One page more than allowed is asked for, so that a longer document shows itself without being rendered whole.
constexpr std::uint32_t PAGES_ASKED = MAX_DOCUMENT_PAGES + 1;
// The longest PGM header taken ("P5", two sizes, the largest value, and white space between).
constexpr std::size_t MAX_PGM_HEADER = 64;

// Reads the renderer's stream of PGM pages.
class PageStream {
 public:
  PageStream(const PageSink& sink) : sink_(sink) {}  // NOLINT

  // False when the stream must stop; why() says why.
  bool take(std::string_view data) {
    while (!data.empty()) {
      if (!in_page_) {
        if (!header(data)) return false;
        continue;
      }
      const std::size_t n = std::min<std::size_t>(data.size(), page_.width - row_fill_);
      std::copy_n(data.data(), n, row_.begin() + static_cast<std::ptrdiff_t>(row_fill_));
      row_fill_ += n;
      data.remove_prefix(n);
      if (row_fill_ == page_.width) {
        end_row();
        if (!in_page_ && !why_.empty()) return false;
      }
    }
    return true;
  }

  std::uint32_t pages() const { return pages_; }
  bool in_page() const { return in_page_ || !header_.empty(); }
  const std::string& why() const { return why_; }

 private:
  // Gathers a header's bytes and starts the page once it is whole.
  bool header(std::string_view& data) {
    while (!data.empty()) {
      header_ += data.front();
      data.remove_prefix(1);
      std::size_t width = 0, height = 0, maxval = 0;
      const auto whole = parse(width, height, maxval);
      if (whole < 0) return stop("the renderer's output could not be read");
      if (whole == 0) {
        if (header_.size() > MAX_PGM_HEADER) return stop("the renderer's output could not be read");
        continue;
      }
      header_.clear();
      if (++pages_ > MAX_DOCUMENT_PAGES) {
        return stop("the PDF has too many pages (at most " + std::to_string(MAX_DOCUMENT_PAGES) + ")");
      }
      if (!raster::within_bounds(width, height)) {
        return stop("page " + std::to_string(pages_) + " of the PDF is too large: " +
                    raster::size_text(width, height, "dots"));
      }
      if (maxval != 255) return stop("the renderer's output could not be read");
      page_ = raster::blank_page(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
      row_.assign(width, 0);
      row_fill_ = 0;
      y_ = 0;
      in_page_ = true;
      return true;
    }
    return true;
  }

  // 1: a whole header (the single white-space byte after the largest value included); 0: not yet; -1: not a PGM header.
  int parse(std::size_t& width, std::size_t& height, std::size_t& maxval) const {
    std::string_view h = header_;
    if (h.size() < 2) return h == std::string_view("P").substr(0, h.size()) ? 0 : -1;
    if (!h.starts_with("P5")) return -1;
    std::size_t at = 2;
    std::size_t* fields[3] = {&width, &height, &maxval};
    for (std::size_t* field : fields) {
      const std::size_t before = at;
      while (at < h.size() && std::isspace(static_cast<unsigned char>(h[at]))) ++at;
      if (at == before) return at < h.size() ? -1 : 0;
      std::size_t digits = 0;
      *field = 0;
      while (at < h.size() && std::isdigit(static_cast<unsigned char>(h[at])) && digits < 9) {
        *field = *field * 10 + static_cast<std::size_t>(h[at] - '0');
        ++at;
        ++digits;
      }
      if (at == h.size()) return 0;
      if (digits == 0 || !std::isspace(static_cast<unsigned char>(h[at]))) return -1;
    }
    return at + 1 == h.size() ? 1 : -1;
  }

  void end_row() {
    std::uint8_t* out = page_.bits.data() + static_cast<std::size_t>(y_) * page_.row_bytes();
    for (std::uint32_t x = 0; x < page_.width; x += 8) {
      std::uint8_t byte = 0;
      const std::uint32_t end = std::min(page_.width, x + 8);
      for (std::uint32_t i = x; i < end; ++i) {
        if (raster::prints(row_[i])) byte = static_cast<std::uint8_t>(byte | (0x80u >> (i - x)));
      }
      out[x / 8] = byte;
    }
    row_fill_ = 0;
    if (++y_ < page_.height) return;
    in_page_ = false;
    if (auto taken = sink_(std::move(page_)); !taken) why_ = std::move(taken).error();
    page_ = Bitmap();
  }

  bool stop(std::string why) {
    why_ = std::move(why);
    return false;
  }

  const PageSink& sink_;
  std::string header_;
  Bitmap page_;
  std::vector<std::uint8_t> row_;
  std::size_t row_fill_ = 0;
  std::uint32_t y_ = 0;
  std::uint32_t pages_ = 0;
  bool in_page_ = false;
  std::string why_;
};

ProcessLimits renderer_limits() {
  ProcessLimits limits;
  limits.memory_bytes = RENDERER_MEMORY_LIMIT;
  limits.time = RENDERER_TIME_LIMIT;
  return limits;
}

bool mentions(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The first line of the renderer's complaint, for a message.
std::string first_line(std::string_view err) {
  const auto end = err.find('\n');
  std::string line(err.substr(0, std::min<std::size_t>(end, 200)));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string limit_text() {
  return std::to_string(RENDERER_MEMORY_LIMIT / (1024 * 1024)) + " MiB";
}

// After the renderer failed without saying why in words: a second look at 1 dpi (which costs little
// whatever the page) tells a page too large for the resolution from the renderer running out of memory.
std::string explain_failure(const std::filesystem::path& program, const std::string& file, std::uint32_t dpi) {
  std::string found;
  std::uint32_t page_number = 0;
  PageSink check = [&](Bitmap&& page) -> result<ok_t> {
    ++page_number;
    // At 1 dpi a page's size in dots is its size in inches, rounded up.
    const std::uint64_t width = std::uint64_t{page.width} * dpi;
    const std::uint64_t height = std::uint64_t{page.height} * dpi;
    if (found.empty() && !raster::within_bounds(width, height)) {
      found = "page " + std::to_string(page_number) + " of the PDF is too large at " + std::to_string(dpi) +
              " dpi: about " + raster::size_text(width, height, "dots");
    }
    return ok_t{};
  };
  PageStream stream(check);
  const std::vector<std::string> args{"-gray", "-r", "1", "-f", "1", "-l", std::to_string(PAGES_ASKED), file};
  auto run = run_bounded_process(path_text(program), args, renderer_limits(),
                                 [&](std::string_view data) { return stream.take(data); });
  if (!found.empty()) return found;
  return "the PDF could not be rendered within the renderer's limits (" + limit_text() + ", " +
         std::to_string(RENDERER_TIME_LIMIT.count()) + " s)";
}

}  // namespace

result<std::uint32_t, DocumentError> render_pdf(std::string_view bytes, std::uint32_t dpi, const PageSink& page) {
  const std::filesystem::path program = renderer_program();
  if (program.empty()) return fail_with(DocumentError{std::string(NO_RENDERER), true});
  auto file = PrivateFile::create(bytes);
  if (!file) return fail_with(DocumentError{"the document could not be stored for rendering: " + file.error(), false});

  PageStream stream(page);
  const std::vector<std::string> args{"-gray", "-r", std::to_string(dpi), "-f", "1", "-l",
                                      std::to_string(PAGES_ASKED), file->path_text()};
  auto run = run_bounded_process(path_text(program), args, renderer_limits(),
                                 [&](std::string_view data) { return stream.take(data); });
  if (!run) return fail_with(DocumentError{std::string(NO_RENDERER), true});
  const BoundedOutput& out = run.value();
  if (out.stopped) return fail_with(DocumentError{stream.why(), false});
  if (out.timed_out) {
    return fail_with(DocumentError{"the PDF took longer than " + std::to_string(RENDERER_TIME_LIMIT.count()) +
                                   " s to render",
                                   false});
  }
  if (out.exit_code != 0 && mentions(out.err, "password")) {
    return fail_with(DocumentError{"the PDF is encrypted: password-protected documents cannot be printed", false});
  }
  // pdftoppm leaves out a page it has no memory for and still ends well: what it says is the sign.
  const bool short_of_memory = mentions(out.err, "Out of memory") || mentions(out.err, "Bogus memory allocation");
  if (out.exit_code == 0 && !short_of_memory && !stream.in_page() && stream.pages() > 0) return stream.pages();
  // pdftoppm: 1 for a document it could not open at all.
  if (out.exit_code == 1 && stream.pages() == 0 && !short_of_memory) {
    const std::string said = first_line(out.err);
    return fail_with(DocumentError{"the PDF is broken" + (said.empty() ? std::string() : ": " + said), false});
  }
  if (out.exit_code == 0 && !short_of_memory && stream.in_page()) {
    return fail_with(DocumentError{"the PDF is broken: a page was cut short", false});
  }
  if (out.exit_code == 0 && !short_of_memory && stream.pages() == 0) {
    return fail_with(DocumentError{"the PDF is broken: it has no pages", false});
  }
  return fail_with(DocumentError{explain_failure(program, file->path_text(), dpi), false});
}

}  // namespace corvane
