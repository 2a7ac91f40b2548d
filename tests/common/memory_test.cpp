// Large buffers: room opened a bounded step ahead of arriving bytes, and pages given back past what a
// kept buffer holds.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "common/memory.hpp"

namespace corvane {
namespace {

TEST(ReadRoom, GrowsAStepAheadOfTheBytesAndNeverPastTheLength) {
  constexpr std::size_t LENGTH = 2'000'000;
  std::string body;
  body.reserve(LENGTH);
  const char* const block = body.data();
  std::size_t filled = 0;
  std::size_t steps = 0;
  while (filled < LENGTH) {
    open_read_room(body, filled, LENGTH - filled);
    // A step ahead: at least the smaller lookahead, at most the larger one or what has arrived.
    const std::size_t ahead = body.size() - filled;
    EXPECT_LE(ahead, std::max(READ_AHEAD_MIN, std::min(filled, READ_AHEAD_MAX))) << filled;
    EXPECT_TRUE(ahead >= READ_AHEAD_MIN || body.size() == LENGTH) << filled;
    // A read that fills half the room: the rest is used before more is opened.
    open_read_room(body, filled + ahead / 2, LENGTH - filled - ahead / 2);
    EXPECT_EQ(body.size(), filled + ahead);
    filled += ahead;
    ++steps;
  }
  EXPECT_EQ(body.size(), LENGTH);
  EXPECT_EQ(body.data(), block);  // never moved
  EXPECT_LT(steps, 16u);         // reads stay large
}

#if defined(__linux__)
// The AnonHugePages of the mapping that holds `at`, in kB; nullopt where the system does not say.
std::optional<std::size_t> huge_kib_around(const void* at) {
  std::ifstream maps("/proc/self/smaps");
  const auto where = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
      inside = begin <= where && where < end;
    } else if (inside && line.starts_with("AnonHugePages:")) {
      return std::stoul(line.substr(14));
    }
  }
  return std::nullopt;
}

bool large_pages_enabled() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  return !modes.empty() && modes.find("[never]") == std::string::npos;
}

// A body that fills most of a large page sits on one once LARGE_PAGE_AFTER_BYTES of it have arrived,
// and not before: a client that sends less holds only the small pages its bytes need.
TEST(ReadRoom, ABodyNearTwoMiBMovesOntoALargePageOnceItsFirstBytesHaveArrived) {
  if (!large_pages_enabled()) GTEST_SKIP() << "no transparent large pages here";
  constexpr std::size_t LENGTH = 2'097'150;
  std::string body;
  reserve_for_read(body, LENGTH);
  if (reinterpret_cast<std::uintptr_t>(body.data()) % HUGE_PAGE_BYTES >= 4096) {
    GTEST_SKIP() << "the allocator did not place the block on a large page boundary";
  }
  std::size_t filled = 0;
  while (filled < LENGTH) {
    open_read_room(body, filled, LENGTH - filled);
    const auto huge = huge_kib_around(body.data());
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(*huge, filled < LARGE_PAGE_AFTER_BYTES ? 0u : HUGE_PAGE_BYTES / 1024) << filled;
    for (std::size_t i = filled; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    filled = body.size();
  }
  for (std::size_t i = 0; i < LENGTH; ++i) ASSERT_EQ(body[i], static_cast<char>(i % 251)) << i;
  // Kept whole when the block is kept for fewer bytes: splitting it would free nothing at once.
  body.resize(LENGTH / 4 * 3);
  release_unused(body);
  EXPECT_EQ(huge_kib_around(body.data()), HUGE_PAGE_BYTES / 1024);
}

std::size_t resident_pages(const char* from, const char* to) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(to) / page * page;
  if (end <= begin) return 0;
  std::vector<unsigned char> present((end - begin) / page);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, present.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char p : present) n += p & 1;
  return n;
}

TEST(ReleaseUnused, GivesBackThePagesPastTheBytesAndKeepsThem) {
  std::string buffer(2'000'000, 'x');
  for (std::size_t i = 0; i < 1'000'000; ++i) buffer[i] = static_cast<char>(i * 7);
  const std::string kept = buffer.substr(0, 1'000'000);
  buffer.resize(1'000'000);
  const char* const data = buffer.data();
  const std::size_t capacity = buffer.capacity();
  ASSERT_GT(resident_pages(data + 1'100'000, data + capacity), 200u);
  release_unused(buffer);
  EXPECT_EQ(resident_pages(data + 1'000'000 + 8192, data + capacity), 0u);
  EXPECT_EQ(buffer, kept);
  EXPECT_EQ(buffer.c_str()[buffer.size()], '\0');
  EXPECT_EQ(buffer.data(), data);
  EXPECT_EQ(buffer.capacity(), capacity);
  // The buffer stays usable: growing it again within its capacity reads the new bytes back.
  buffer.append(500'000, 'y');
  EXPECT_EQ(buffer.substr(0, 1'000'000), kept);
  EXPECT_EQ(buffer.find_first_not_of('y', 1'000'000), std::string::npos);
}
#endif

}  // namespace
}  // namespace corvane
