#pragma once
// Reaching the CUPS scheduler through libcups, for discovery and printing alike.
#include <cups/cups.h>

#include <memory>
#include <string>

#include "common/result.hpp"

namespace corvane {

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using CupsConnection = std::unique_ptr<http_t, HttpClose>;

// The scheduler libcups finds by itself (CUPS_SERVER, the client configuration or the local
// socket), as "host:port" or the socket's path.
std::string cups_server_text();

// How long a call on a connection to the scheduler may wait for it to take or give the next bytes.
// A scheduler that accepts and then says nothing would otherwise hold a print for good.
inline constexpr int SCHEDULER_SILENCE_LIMIT_SECONDS = 10;
// How long one answer of the scheduler may take in all, from the end of the request to the end of
// the answer, however steadily it comes: a scheduler that talks on would otherwise hold the thread
// that reads it (and the printer's states, or a print) for good.
inline constexpr int SCHEDULER_ANSWER_TIME_LIMIT_SECONDS = 15;

// Makes the next wait on the connection end after `seconds` (at most SCHEDULER_SILENCE_LIMIT_SECONDS),
// failing with ETIMEDOUT.
void limit_next_wait(http_t* http, double seconds);

// A connection to that scheduler, for discovery and printing alike, or why there is none. libcups
// remembers the server per thread; forgetting it first makes each call read CUPS_SERVER and the
// client configuration afresh, as the pool's threads live across calls. Nobody is there to type a
// password: a scheduler that wants one refuses the request. Reaching the scheduler is limited in
// time, and so is each wait for it once connected (SCHEDULER_SILENCE_LIMIT_SECONDS): a call that
// waits longer fails with ETIMEDOUT as the connection's error.
result<CupsConnection> connect_to_scheduler();

}  // namespace corvane
