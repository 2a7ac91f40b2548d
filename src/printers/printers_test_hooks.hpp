#pragma once
// Hooks into printing for tests, kept out of its interface: nothing in the shipped agent calls them.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "jobs/jobs.hpp"
#include "printers/printers.hpp"
#include "printers/spooler.hpp"

namespace corvane {

// print_job through spoolers that `make_spooler` makes.
boost::asio::awaitable<result<std::string, PrintFailure>> print_job(PrintJob job, SpoolerFactory make_spooler);

}  // namespace corvane
