#pragma once
// The job watcher: follows every job in the history until the spooler says how it ended.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "printers/spooler.hpp"

namespace corvane {

// How often a printer's queue is asked at most, and at first: after a change or a new job there.
inline constexpr std::chrono::milliseconds JOB_WATCH_PERIOD{500};
// While nothing changes on a printer, the wait before asking it again doubles up to this.
inline constexpr std::chrono::milliseconds JOB_WATCH_LONGEST_PERIOD{8000};

// Runs for the life of the server side; started once by agent_main. Each printer with unfinished
// jobs is asked on its own (one query for all its unfinished jobs, on the blocking pool), so a slow
// queue holds no other printer's states; its next query goes JOB_WATCH_PERIOD after the last one,
// and the wait doubles up to JOB_WATCH_LONGEST_PERIOD while its answers change nothing. What the
// watcher learns is stored beside the records. With nothing unfinished it waits, without a timer
// running, until wake_job_watcher. A job followed for JOB_FOLLOW_LIMIT reads unknown and is no
// longer followed.
boost::asio::awaitable<void> run_job_watcher(std::shared_ptr<QueueQuery> queues);

// Tells the watcher that a job has been recorded: it ends the watcher's idle wait, or a backed-off
// wait that would end more than JOB_WATCH_PERIOD from now. Thread-safe; does nothing before the
// watcher runs.
void wake_job_watcher();

}  // namespace corvane
