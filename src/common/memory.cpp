#include "common/memory.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
// Linux 6.1 and later; older C library headers lack the name. Older kernels refuse the advice.
#if !defined(MADV_COLLAPSE)
#define MADV_COLLAPSE 25
#endif
#if defined(__GLIBC__)
#define CORVANE_LARGE_PAGES 1
#endif
#endif

namespace corvane {

void prefault(char* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (data == nullptr || size == 0) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages around the range: each one holds bytes of the allocation, so it is mapped and writable.
  const auto begin = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) / page * page;
  // Older kernels refuse the advice; the pages then fault in as before.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

void make_room(std::string& buffer, std::size_t more, std::size_t limit) {
  const std::size_t used = buffer.size();
  const std::size_t need = used + more;
  if (need > buffer.capacity()) {
    std::string grown;
    grown.reserve(std::max(need, std::min(2 * buffer.capacity(), limit)));
    if (grown.capacity() >= LARGE_BLOCK_BYTES) prefault(grown.data(), need);
    grown.append(buffer);
    buffer.swap(grown);
  } else if (more > 0 && buffer.capacity() >= LARGE_BLOCK_BYTES) {
    prefault(buffer.data() + used, more);
  }
}

namespace {

#if defined(CORVANE_LARGE_PAGES)
// The block's first large page, when the block starts on a 2 MiB boundary (its allocator's header
// included, in the same small page as its first byte) and holds the whole large page.
char* first_huge_page(std::string& buffer) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto data = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto start = data / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  if (data - start >= page || start + HUGE_PAGE_BYTES > data + buffer.capacity() + 1) return nullptr;
  return reinterpret_cast<char*>(start);
}
#endif

}  // namespace

void release_unused(std::string& buffer) {
#if defined(__linux__)
  if (buffer.capacity() < LARGE_BLOCK_BYTES) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The allocation holds capacity() + 1 bytes; only pages wholly past the NUL and inside it go.
  const auto data = reinterpret_cast<std::uintptr_t>(buffer.data());
  auto begin = (data + buffer.size() + 1 + page - 1) / page * page;
  const auto end = (data + buffer.capacity() + 1) / page * page;
#if defined(CORVANE_LARGE_PAGES)
  // A large page is kept whole: giving back part of it would split it into small pages, which the
  // system frees only later, while each would then cost its first touch again when the bytes are sent.
  if (const char* huge = first_huge_page(buffer)) {
    begin = std::max(begin, reinterpret_cast<std::uintptr_t>(huge) + HUGE_PAGE_BYTES);
  }
#endif
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)buffer;
#endif
}

void reserve_for_read(std::string& buffer, std::size_t length) {
#if defined(CORVANE_LARGE_PAGES)
  if (length >= HUGE_PAGE_BYTES / 4 * 3 && length <= HUGE_PAGE_BYTES) {
    // The C library maps a block this size (its 16-byte header and the string's NUL included) as
    // exactly 4 MiB, and Linux places mappings of whole 2 MiB multiples on a 2 MiB boundary. Only
    // the pages written become resident; where either does otherwise, the block is simply larger.
    buffer.reserve(2 * HUGE_PAGE_BYTES - 3 * sizeof(std::size_t) - 1);
    return;
  }
#endif
  buffer.reserve(length);
}

void open_read_room(std::string& buffer, std::size_t filled, std::size_t wanted) {
  if (buffer.size() > filled || wanted == 0) return;
  const std::size_t ahead = std::min(wanted, std::clamp(filled, READ_AHEAD_MIN, READ_AHEAD_MAX));
  std::size_t small_from = filled;
#if defined(CORVANE_LARGE_PAGES)
  if (filled >= LARGE_PAGE_AFTER_BYTES) {
    if (char* huge = first_huge_page(buffer); huge && buffer.data() + filled < huge + HUGE_PAGE_BYTES) {
      // Once done, later calls find the large page in place and return at once. If the system
      // refuses, the rest of the range is made present page by page as before.
      if (::madvise(huge, HUGE_PAGE_BYTES, MADV_COLLAPSE) == 0) {
        small_from = std::max(filled, static_cast<std::size_t>(huge + HUGE_PAGE_BYTES - buffer.data()));
      }
    }
  }
#endif
  if (buffer.capacity() >= LARGE_BLOCK_BYTES && buffer.capacity() >= filled + ahead && filled + ahead > small_from) {
    prefault(buffer.data() + small_from, filled + ahead - small_from);
  }
  buffer.resize(filled + ahead);
}

}  // namespace corvane
