#pragma once
// The job watcher: follows every job in the history until the spooler says how it ended.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "printers/spooler.hpp"

namespace corvane {

// How often the spooler is asked while some job is unfinished.
inline constexpr std::chrono::milliseconds JOB_WATCH_PERIOD{500};

// Runs for the life of the server side; started once by agent_main. While any job in the history is
// unfinished it asks the spooler every JOB_WATCH_PERIOD, one query per printer that has unfinished
// jobs, on the blocking pool, and stores what it learns beside the records; with nothing unfinished
// it waits, without a timer running, until wake_job_watcher. A job followed for JOB_FOLLOW_LIMIT
// reads unknown and is no longer followed.
// `follow_limit` is for tests.
boost::asio::awaitable<void> run_job_watcher(SpoolerFactory make_spooler,
                                             std::chrono::steady_clock::duration follow_limit = JOB_FOLLOW_LIMIT);

// Tells the watcher that a job has been recorded. Thread-safe; does nothing before the watcher runs.
void wake_job_watcher();

}  // namespace corvane
