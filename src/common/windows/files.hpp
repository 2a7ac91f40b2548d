#pragma once
// Windows file security shared by the agent's Windows code and its tests.
#include <string>

#include "common/result.hpp"

namespace corvane {

// The security descriptor that owner-only files get, as SDDL: a protected DACL (nothing inherited)
// with one entry granting the current user full access.
result<std::wstring> owner_only_sddl();

}  // namespace corvane
