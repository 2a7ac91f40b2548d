#pragma once
// The one way a job reaches the spooler from the local server.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "printers/printers.hpp"

namespace corvane {

// Prints a job and, once the spooler has taken it, records it in the job history. Gives the job
// identifier, or why it was not printed (nothing is recorded then). A document is recorded as it came,
// so that a reprint renders it again.
boost::asio::awaitable<result<std::string, PrintFailure>> submit_print(PrintJob job);

}  // namespace corvane
