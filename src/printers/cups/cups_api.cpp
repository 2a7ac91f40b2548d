#include "printers/cups/cups_api.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace corvane {
namespace {

// How long reaching the scheduler may take.
constexpr int CONNECT_MSEC = 30000;

const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// Asked when a wait for the scheduler has run out: never to wait longer. (libcups calls it without
// checking that there is one, so there must be.)
int give_up(http_t*, void*) { return 0; }

}  // namespace

std::string cups_server_text() {
  std::string server = cupsServer();
  // Appended in two steps: g++ 12 at -O3 warns falsely (-Wrestrict) about ":" + std::to_string(...).
  if (server.empty() || server.front() != '/') server.append(":").append(std::to_string(ippPort()));
  return server;
}

// Created without connecting (a zero time limit), then connected, so that the connection's own error
// is still there to report when it fails.
result<CupsConnection> connect_to_scheduler() {
  cupsSetServer(nullptr);
  cupsSetPasswordCB2(no_password, nullptr);
  CupsConnection http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 0, nullptr));
  if (!http) return fail("cannot find the print server " + cups_server_text());
  if (httpReconnect2(http.get(), CONNECT_MSEC, nullptr) != 0) {
    const int err = httpError(http.get());
    return fail("cannot connect to the print server " + cups_server_text() + ": " +
                std::generic_category().message(err != 0 ? err : ECONNREFUSED));
  }
  httpSetTimeout(http.get(), SCHEDULER_SILENCE_LIMIT_SECONDS, give_up, nullptr);
  return http;
}

void limit_next_wait(http_t* http, double seconds) {
  httpSetTimeout(http, seconds < SCHEDULER_SILENCE_LIMIT_SECONDS ? seconds : SCHEDULER_SILENCE_LIMIT_SECONDS, give_up,
                 nullptr);
}

}  // namespace corvane
