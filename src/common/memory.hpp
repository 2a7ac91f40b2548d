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

// Gives the system back the whole pages of a large block past the string's bytes (and its closing
// NUL), keeping the block itself: for a buffer that ends up holding much less than it was made for
// and is then kept (a payload decoded within its request body). Those pages read as zero if they are
// ever used again. Smaller blocks, a large page (see reserve_for_read), which is kept whole, and
// systems without the call are left as they are.
void release_unused(std::string& buffer);

// Reserves `buffer` for a body of `length` bytes about to be read in with open_read_room. A body
// that fills most of a 2 MiB page (HUGE_PAGE_BYTES) gets a block that can start on such a boundary
// where the system allows it (Linux with the GNU C library), so that its bytes can sit on one large
// page instead of 512 small ones: on a virtual machine, each small page first written costs several
// microseconds, more than receiving its bytes.
inline constexpr std::size_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;
// How much of such a body must have arrived before it is moved onto its large page: a client that
// sends less holds only the small pages its bytes need; one that sends more may hold the 2 MiB that
// any client sending a whole body of that size holds.
inline constexpr std::size_t LARGE_PAGE_AFTER_BYTES = 64 * 1024;
void reserve_for_read(std::string& buffer, std::size_t length);

// Room for the next read into `buffer` whose first `filled` bytes hold data, when at most `wanted`
// more bytes are to come (a request body of known length, read straight into its place). Once the
// room before is used up, the size is raised to `filled` plus a lookahead: READ_AHEAD_MIN, growing
// with the bytes already there up to READ_AHEAD_MAX, never past `wanted`. The new room's pages are
// made present in one call and the room is zero-filled. So reads stay large while a client that
// declares a large body and sends little holds about twice what it sent at most. `buffer`'s
// capacity should already be the whole length, so that it is never moved. In a block reserved by
// reserve_for_read on a 2 MiB boundary, once LARGE_PAGE_AFTER_BYTES have arrived the first 2 MiB are
// moved onto one large page (the bytes kept).
inline constexpr std::size_t READ_AHEAD_MIN = 64 * 1024;
inline constexpr std::size_t READ_AHEAD_MAX = 256 * 1024;
void open_read_room(std::string& buffer, std::size_t filled, std::size_t wanted);

}  // namespace corvane
