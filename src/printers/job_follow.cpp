// Following a job after the spooler took it: what one query's answer makes of it, the mapping of a
// Windows job's Status bits, and the job number inside an identifier.
#include <array>
#include <charconv>
#include <utility>

#include "printers/spooler.hpp"

namespace corvane {
namespace {

// winspool.h's JOB_STATUS_* values (the Windows backend checks them against the header).
struct StatusBit {
  std::uint32_t bit;
  std::string_view reason;
  std::uint32_t marks;
};
constexpr std::array<StatusBit, 15> STATUS_BITS = {{
    {0x0001, "paused", 0},
    {0x0002, "error", JOB_MARK_TROUBLE},
    {0x0004, "deleting", JOB_MARK_REMOVAL},
    {0x0008, "spooling", 0},
    {0x0010, "printing", 0},
    {0x0020, "offline", JOB_MARK_TROUBLE},
    {0x0040, "paper-out", JOB_MARK_TROUBLE},
    {0x0080, "printed", JOB_MARK_DONE},
    {0x0100, "deleted", JOB_MARK_REMOVAL},
    {0x0200, "blocked-devq", JOB_MARK_TROUBLE},
    {0x0400, "user-intervention", JOB_MARK_TROUBLE},
    {0x0800, "restart", 0},
    {0x1000, "complete", JOB_MARK_DONE},
    {0x2000, "retained", JOB_MARK_DONE},
    {0x4000, "rendering-locally", 0},
}};
constexpr std::uint32_t PAUSED = 0x0001;
constexpr std::uint32_t PRINTING = 0x0010;

}  // namespace

std::uint32_t spooler_job_number(std::string_view job_id, std::string_view printer) {
  if (job_id.size() <= printer.size() + 1 || !job_id.starts_with(printer) || job_id[printer.size()] != '-') return 0;
  const std::string_view digits = job_id.substr(printer.size() + 1);
  std::uint32_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return number;
}

SpoolerJob windows_job(std::uint32_t number, std::uint32_t status, std::string status_text) {
  SpoolerJob job;
  job.number = number;
  for (const StatusBit& b : STATUS_BITS) {
    if ((status & b.bit) == 0) continue;
    job.progress.reasons.emplace_back(b.reason);
    job.marks |= b.marks;
  }
  // Trouble leaves the job where it was (waiting or printing); the reasons say what is wrong.
  if ((job.marks & JOB_MARK_DONE) != 0) {
    job.progress.state = JobState::printed;
  } else if ((job.marks & JOB_MARK_REMOVAL) != 0) {
    job.progress.state = JobState::canceled;
  } else if ((status & PAUSED) != 0) {
    job.progress.state = JobState::held;
  } else if ((status & PRINTING) != 0) {
    job.progress.state = JobState::printing;
  } else {
    job.progress.state = JobState::queued;
  }
  job.progress.message = std::move(status_text);
  return job;
}

JobFollow follow_job(const JobFollow& before, const SpoolerJob* seen, bool ended_jobs_leave) {
  JobFollow after = before;
  if (seen != nullptr) {
    // A job seen going on without trouble has got over an earlier one; a deletion keeps it.
    if ((seen->marks & (JOB_MARK_TROUBLE | JOB_MARK_REMOVAL)) == 0) after.marks &= ~std::uint32_t{JOB_MARK_TROUBLE};
    after.marks |= seen->marks;
    after.progress = seen->progress;
    // A job deleted after an error did not print for that error.
    if (after.progress.state == JobState::canceled && (after.marks & JOB_MARK_TROUBLE) != 0 &&
        (after.marks & JOB_MARK_DONE) == 0) {
      after.progress.state = JobState::failed;
    }
    after.unfinished = !is_end_state(after.progress.state);
    return after;
  }
  after.unfinished = false;
  if (!ended_jobs_leave) {
    after.progress.state = JobState::unknown;
    return after;
  }
  // Left the queue: how it ended shows in what was seen of it before.
  if ((after.marks & JOB_MARK_DONE) != 0 || (after.marks & (JOB_MARK_TROUBLE | JOB_MARK_REMOVAL)) == 0) {
    after.progress = JobProgress{JobState::printed, {}, {}};
  } else {
    after.progress.state = (after.marks & JOB_MARK_TROUBLE) != 0 ? JobState::failed : JobState::canceled;
  }
  return after;
}

}  // namespace corvane
