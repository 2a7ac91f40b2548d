// The in-memory history of printed jobs.
#include <utility>

#include "jobs/jobs.hpp"

namespace corvane {

// Milliseconds since the clock's epoch, rounded down. A time before the epoch gives 0 rather than
// wrapping in the unsigned result.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  if (since_epoch < since_epoch.zero()) return 0;
  // Truncation of a non-negative duration rounds down.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void JobHistory::record(std::string id, std::string printer, std::uint32_t copies, std::string format,
                        Payload data, std::uint32_t spooler_job) {
  // The follow-up state is built before the lock is taken, which keeps the locked section short.
  JobFollow follow;
  follow.spooler_job = spooler_job;
  follow.since = std::chrono::steady_clock::now();
  // Spooler job 0 means there is nothing to follow: the state is unknown, and the record never
  // appears in unfinished().
  if (spooler_job == 0) {
    follow.progress.state = JobState::unknown;
    follow.unfinished = false;
  }
  const std::lock_guard lock(mutex_);
  // Newest first, so every lookup below finds the latest record of an id.
  records_.push_front(JobRecord{epoch_ms(std::chrono::system_clock::now()), std::move(id), std::move(printer),
                                std::move(format), std::move(data), copies, std::move(follow)});
  // Records from MAX_PAYLOADS on, the oldest, lose their payload and with it can_reprint, but they
  // stay listed.
  for (std::size_t i = MAX_PAYLOADS; i < records_.size(); ++i) {
    // Lets go of this record's share; the bytes go once no print still uses them.
    records_[i].data = Payload();
  }
  while (records_.size() > MAX_RECORDS) records_.pop_back();
}

std::vector<JobSummary> JobHistory::list() const {
  const std::lock_guard lock(mutex_);
  std::vector<JobSummary> summaries;
  summaries.reserve(records_.size());
  for (const JobRecord& r : records_) {
    summaries.push_back(JobSummary{r.ts_ms, r.id, r.printer, r.format, r.copies, !r.data.empty()});
  }
  return summaries;
}

// Returns the newest record of this id that still holds its payload. If the newest one has lost
// its bytes, an older duplicate that still has them is returned.
std::optional<ReprintableJob> JobHistory::find_reprintable(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  for (const JobRecord& r : records_) {
    if (r.id == id && !r.data.empty()) return ReprintableJob{r.printer, r.format, r.data, r.copies};
  }
  return std::nullopt;
}

// Returns the newest record of this id, whether or not it still holds a payload.
std::optional<JobStatus> JobHistory::status(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  for (const JobRecord& r : records_) {
    if (r.id == id) return JobStatus{r.id, r.printer, r.follow.progress};
  }
  return std::nullopt;
}

std::vector<FollowedJob> JobHistory::unfinished() const {
  const std::lock_guard lock(mutex_);
  std::vector<FollowedJob> followed;
  for (const JobRecord& r : records_) {
    // Copies, so the caller can poll the spooler without holding the lock and report back through
    // update.
    if (r.follow.unfinished) followed.push_back(FollowedJob{r.id, r.printer, r.follow});
  }
  return followed;
}

void JobHistory::update(const FollowedJob& job) {
  const std::lock_guard lock(mutex_);
  for (JobRecord& r : records_) {
    // Matched on id and spooler job, and only while unfinished. Once a report marks a job
    // finished, later reports change nothing; a record dropped in the meantime is simply not
    // found.
    if (r.follow.unfinished && r.follow.spooler_job == job.follow.spooler_job && r.id == job.id) {
      // The start time and the spooler job stay as recorded.
      r.follow.progress = job.follow.progress;
      r.follow.marks = job.follow.marks;
      r.follow.unfinished = job.follow.unfinished;
    }
  }
}

JobHistory& JobHistory::global() {
  // Deliberately leaked: the server threads are never joined and may record while the process exits.
  static JobHistory* const history = new JobHistory();
  return *history;
}

void record_job(std::string id, std::string printer, std::uint32_t copies, std::string format, Payload data,
                std::uint32_t spooler_job) {
  JobHistory::global().record(std::move(id), std::move(printer), copies, std::move(format), std::move(data),
                              spooler_job);
}

std::vector<JobSummary> list_jobs() { return JobHistory::global().list(); }

std::optional<ReprintableJob> find_reprintable(std::string_view id) { return JobHistory::global().find_reprintable(id); }

std::optional<JobStatus> job_status(std::string_view id) { return JobHistory::global().status(id); }

std::vector<FollowedJob> unfinished_jobs() { return JobHistory::global().unfinished(); }

void update_job(const FollowedJob& job) { JobHistory::global().update(job); }

json job_json(const JobSummary& job) {
  // nlohmann's default object keeps members sorted by name, which is the order the form requires.
  json form = json::object();
  form["can_reprint"] = job.can_reprint;
  form["copies"] = job.copies;
  form["format"] = job.format;
  form["id"] = job.id;
  form["printer"] = job.printer;
  form["ts_ms"] = job.ts_ms;
  return form;
}

json jobs_json(const std::vector<JobSummary>& jobs) {
  json list = json::array();
  for (const JobSummary& job : jobs) list.push_back(job_json(job));
  return list;
}

json job_status_json(const JobStatus& status) {
  json form = json::object();
  form["id"] = status.id;
  form["message"] = status.progress.message;
  form["printer"] = status.printer;
  form["reasons"] = status.progress.reasons;
  // The state is written as its name, not its number.
  form["state"] = std::string(job_state_name(status.progress.state));
  return form;
}

}  // namespace corvane
