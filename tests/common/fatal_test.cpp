#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/fatal.hpp"

namespace corvane {
namespace {

TEST(FatalDeathTest, NamesThreadPlaceAndMessage) {
  EXPECT_EXIT(
      {
        name_current_thread("main", false);
        fatal("spawn server thread: Resource temporarily unavailable");
      },
      testing::ExitedWithCode(70),
      "^fatal error in thread 'main' at .*fatal_test\\.cpp:[0-9]+: spawn server thread: Resource temporarily "
      "unavailable\n$");
}

TEST(FatalDeathTest, UncaughtExceptionOnAnyThreadGoesTheSameWay) {
  EXPECT_EXIT(
      {
        install_fatal_handlers();
        std::thread([] {
          name_current_thread("corvane-servers");
          throw std::runtime_error("invariant broken");
        }).join();
      },
      testing::ExitedWithCode(70), "^fatal error in thread 'corvane-servers' at .*: uncaught exception .*invariant broken\n$");
}

}  // namespace
}  // namespace corvane
