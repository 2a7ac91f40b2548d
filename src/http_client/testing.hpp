#pragma once
// Hooks for tests of the HTTP client's library loading; the agent never calls them.
#include <chrono>
#include <string>

namespace corvane::http::testing {

// The time the library stays loaded after its last hold ends (CURL_UNLOAD_DELAY otherwise).
void set_unload_delay(std::chrono::milliseconds delay);
// The file loaded in place of libcurl's (a missing one, say), from the next load on.
void set_library_file(std::string file);

}  // namespace corvane::http::testing
