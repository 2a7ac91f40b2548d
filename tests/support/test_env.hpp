// setenv and unsetenv for the unit tests on Windows too, where the C runtime has _putenv_s instead
// (it updates the environment that getenv and _wgetenv read; an empty value removes the variable).
#pragma once

#ifdef _WIN32
#include <cstdlib>

inline int setenv(const char* name, const char* value, int /*overwrite*/) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif
