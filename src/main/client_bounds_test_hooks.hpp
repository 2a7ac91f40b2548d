#pragma once
// A hook for the test build of the executable, kept out of the bounds' interface: the shipped agent
// never changes its limits.
#include "main/client_bounds.hpp"

namespace corvane {

// Before the runtime starts.
void set_client_limits_for_tests(const ClientLimits& limits);

}  // namespace corvane
