#pragma once
// libcups, loaded on first use rather than at start: with its dependencies (TLS, Kerberos, D-Bus,
// Avahi) it would otherwise make up about a third of the idle agent's resident memory.
#include <cups/cups.h>

#include <memory>
#include <string>

#include "common/result.hpp"

namespace corvane {

#define CORVANE_CUPS_FUNCTIONS(X)                                                                            \
  X(cupsCancelJob2) X(cupsEncryption) X(cupsFreeDests) X(cupsFreeJobs) X(cupsGetDests2) X(cupsGetJobs2)         \
  X(cupsGetOption) X(cupsLastError) X(cupsLastErrorString) X(cupsServer) X(cupsSetPasswordCB2) X(cupsSetServer) \
  X(cupsUser) X(httpAssembleURI) X(httpClearFields) X(httpClose) X(httpConnect2) X(httpError) X(httpFlush)     \
  X(httpFlushWrite) X(httpGetFd) X(httpGetField) X(httpGetState) X(httpPost) X(httpReconnect2) X(httpSetField)  \
  X(httpSetLength) X(httpSetTimeout) X(httpStatus) X(httpUpdate) X(httpWrite2) X(ippAddBoolean) X(ippAddInteger) X(ippAddString) \
  X(ippDelete) X(ippErrorString) X(ippFindAttribute) X(ippGetInteger) X(ippGetStatusCode) X(ippGetString)      \
  X(ippLength) X(ippNew) X(ippNewRequest) X(ippPort) X(ippRead) X(ippWrite)                                     \
  X(ippAddIntegers) X(ippAddStrings) X(ippFirstAttribute) X(ippGetCount) X(ippGetName) X(ippNextAttribute)

struct CupsApi {
#define CORVANE_CUPS_MEMBER(name) decltype(&::name) name = nullptr;
  CORVANE_CUPS_FUNCTIONS(CORVANE_CUPS_MEMBER)
#undef CORVANE_CUPS_MEMBER
};

// The library's functions, loaded once for the process (thread-safe), or why it could not be loaded.
result<const CupsApi*> cups_api();

struct HttpClose {
  const CupsApi* cups;
  void operator()(http_t* http) const { cups->httpClose(http); }
};
using CupsConnection = std::unique_ptr<http_t, HttpClose>;

// The scheduler libcups finds by itself (CUPS_SERVER, the client configuration or the local
// socket), as "host:port" or the socket's path.
std::string cups_server_text(const CupsApi& cups);

// How long a call on a connection to the scheduler may wait for it to take or give the next bytes.
// A scheduler that accepts and then says nothing would otherwise hold a print for good.
inline constexpr int SCHEDULER_SILENCE_LIMIT_SECONDS = 10;

// A connection to that scheduler, for discovery and printing alike, or why there is none. libcups
// remembers the server per thread; forgetting it first makes each call read CUPS_SERVER and the
// client configuration afresh, as the pool's threads live across calls. Nobody is there to type a
// password: a scheduler that wants one refuses the request. Reaching the scheduler is limited in
// time, and so is each wait for it once connected (SCHEDULER_SILENCE_LIMIT_SECONDS): a call that
// waits longer fails with ETIMEDOUT as the connection's error.
result<CupsConnection> connect_to_scheduler(const CupsApi& cups);

}  // namespace corvane
