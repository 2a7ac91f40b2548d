#pragma once
// For tests only, kept out of the client's interface: nothing in the shipped agent calls it.
#include <string>

namespace corvane::http {

// PEM roots trusted beside the built-in ones (a throw-away test CA) by every client made afterwards,
// so that an HTTPS exchange can succeed without a public certificate. Called before any client is
// made; empty in the agent.
void set_extra_trusted_roots_for_tests(std::string pem);

}  // namespace corvane::http
