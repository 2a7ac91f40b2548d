#pragma once
// A Create-Job whose answer was lost on a kept connection: the scheduler may have made the job or
// not, and at the socket both look alike. Each print's job carries a job-uuid of its own, by which
// the scheduler is asked on a new connection before the request goes again.
#include <string>

#include "common/result.hpp"
#include "printers/cups/ipp_exchange.hpp"
#include "printers/cups/scheduler_link.hpp"

namespace corvane {

// A job-uuid of its own for each print (a random UUID, RFC 4122 version 4), or "" when the system
// gives no random bytes.
std::string new_job_key();

// After `lost`, the answer to `create_job` that did not come: on a new connection, the job that
// request made if the scheduler took it (the not-completed job of this user on this queue that
// carries `job_key`), or else the answer to `create_job` sent again. Without a key, or when the
// scheduler will not show its jobs, the request is not sent again: a second job would stay behind,
// waiting for documents until the scheduler's own timeout, when the first one had reached it.
result<Answer> create_job_again(SchedulerLink& link, const QueueAddress& queue, const Ipp& create_job,
                                const std::string& job_key, const Answer& lost);

}  // namespace corvane
