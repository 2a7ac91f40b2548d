#include "common/memory.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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

void release_unused(std::string& buffer) {
#if defined(__linux__)
  if (buffer.capacity() < LARGE_BLOCK_BYTES) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The allocation holds capacity() + 1 bytes; only pages wholly past the NUL and inside it go.
  const auto data = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto begin = (data + buffer.size() + 1 + page - 1) / page * page;
  const auto end = (data + buffer.capacity() + 1) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
  (void)buffer;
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

void open_read_room(std::string& buffer, std::size_t filled, std::size_t wanted) {
  if (buffer.size() > filled || wanted == 0) return;
  const std::size_t ahead = std::min(wanted, std::clamp(filled, READ_AHEAD_MIN, READ_AHEAD_MAX));
  if (buffer.capacity() >= LARGE_BLOCK_BYTES && buffer.capacity() >= filled + ahead) {
    prefault(buffer.data() + filled, ahead);
  }
  buffer.resize(filled + ahead);
}

}  // namespace corvane
