#pragma once
// Hooks into the blocking pool for tests, kept out of its interface: nothing in the shipped agent
// calls them.
#include <array>
#include <cstddef>

#include "common/blocking.hpp"

namespace corvane {

// Threads currently in the pool, busy or idle, in all lanes or in one.
std::size_t blocking_pool_threads();
std::size_t blocking_pool_threads(BlockingLane lane);

// Only a test build of the executable changes the ceilings, before any blocking work has started.
void set_blocking_lane_ceilings_for_tests(const std::array<std::size_t, BLOCKING_LANES>& ceilings);

}  // namespace corvane
