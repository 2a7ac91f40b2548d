#pragma once
// Large fresh buffers. Blocks from LARGE_BLOCK_BYTES up (request bodies, payloads) are mapped anew for
// each allocation and returned on free (main.cpp), so every page of one faults when it is first
// written; on a virtual machine that costs more than copying the bytes. Making a range present in one
// call costs a fraction of that.
#include <cstddef>
#include <string>

namespace corvane {

inline constexpr std::size_t LARGE_BLOCK_BYTES = 256 * 1024;

// Makes the pages under [data, data + size) present and writable in one call where the system offers
// it (Linux 5.14 and later); elsewhere, or if it fails, they fault in as they are written. The bytes
// are left as they are. The range must lie in one allocation.
void prefault(char* data, std::size_t size);

// Room at the end of `buffer` for `more` bytes about to be appended, for buffers filled from the front
// as data arrives (request bodies). Capacity grows by doubling, not beyond `limit` unless the bytes
// need it. In a large block only the pages for the arriving bytes are made present, so a buffer
// reserved large but filled little still holds little memory.
void make_room(std::string& buffer, std::size_t more, std::size_t limit);

}  // namespace corvane
