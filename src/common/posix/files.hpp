#pragma once
// POSIX file helpers shared by the agent's POSIX code.
#include <string_view>

#include "common/result.hpp"

namespace corvane {

// Writes all of `bytes` to `fd`, going on after EINTR and short writes; the system's reason when a
// write fails. The descriptor is left open either way.
result<ok_t> write_all(int fd, std::string_view bytes);

}  // namespace corvane
