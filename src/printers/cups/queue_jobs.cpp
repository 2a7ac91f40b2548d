// The job-state query over libcups: one Get-Jobs for the asked jobs of a queue, on a kept connection.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "printers/cups/ipp_exchange.hpp"
#include "printers/cups/scheduler_link.hpp"
#include "printers/spooler.hpp"

namespace corvane {
namespace {

JobState state_of(int job_state) {
  switch (job_state) {
    case IPP_JSTATE_PENDING: return JobState::queued;
    case IPP_JSTATE_HELD: return JobState::held;
    case IPP_JSTATE_PROCESSING:
    case IPP_JSTATE_STOPPED: return JobState::printing;
    case IPP_JSTATE_CANCELED: return JobState::canceled;
    case IPP_JSTATE_ABORTED: return JobState::failed;
    case IPP_JSTATE_COMPLETED: return JobState::printed;
    default: return JobState::unknown;
  }
}

// Get-Jobs for the asked jobs by their numbers, or for every job of the queue from the lowest
// asked number to the highest (first-job-id is the scheduler's own extension; its jobs come in
// ascending order, so the limit takes in every asked one).
constexpr const char* ATTRIBUTES[] = {"job-id", "job-state", "job-state-reasons", "job-printer-state-message",
                                      "job-printer-state-reasons"};

Ipp get_jobs_request(const QueueAddress& queue, const std::vector<std::uint32_t>& numbers, bool by_number) {
  Ipp request = new_request(IPP_OP_GET_JOBS, queue.uri);
  if (by_number) {
    std::vector<int> ids(numbers.begin(), numbers.end());
    ippAddIntegers(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-ids", static_cast<int>(ids.size()),
                   ids.data());
  } else {
    const auto [lowest, highest] = std::minmax_element(numbers.begin(), numbers.end());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", static_cast<int>(*lowest));
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit", static_cast<int>(*highest - *lowest + 1));
  }
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(ATTRIBUTES)), nullptr, ATTRIBUTES);
  return request;
}

// The asked jobs among the answer's jobs.
void read_jobs(const IppMessage& answer, const std::vector<std::uint32_t>& numbers, std::vector<SpoolerJob>& out) {
  for (const auto& group : answer.groups) {
    if (group.tag != IPP_TAG_JOB_GROUP) continue;
    const IppAttribute* id = group.find("job-id");
    const std::int32_t number = id != nullptr ? id->integer() : 0;
    if (number <= 0 || std::find(numbers.begin(), numbers.end(), static_cast<std::uint32_t>(number)) == numbers.end()) {
      continue;
    }
    SpoolerJob job;
    job.number = static_cast<std::uint32_t>(number);
    const IppAttribute* state = group.find("job-state");
    job.progress.state = state_of(state != nullptr ? state->integer() : 0);
    // The printer's reasons first: they say why (media-empty-error); the job's say where it stopped.
    for (const char* name : {"job-printer-state-reasons", "job-state-reasons"}) {
      const IppAttribute* reasons = group.find(name);
      if (reasons == nullptr) continue;
      for (std::size_t i = 0; i < reasons->values.size(); ++i) {
        std::string reason = reasons->text(i);
        if (reason != "none") job.progress.reasons.push_back(std::move(reason));
      }
    }
    if (const IppAttribute* message = group.find("job-printer-state-message")) job.progress.message = message->text();
    out.push_back(std::move(job));
  }
}

class CupsQueueQuery final : public QueueQuery {
 public:
  // One Get-Jobs for exactly the asked jobs. The scheduler refuses the whole request when one of
  // them is no longer known; then one more asks for the queue's jobs from the lowest number on.
  result<QueueJobs> jobs(const std::string& printer, const std::vector<std::uint32_t>& numbers) override {
    QueueJobs answer;
    if (numbers.empty()) return answer;
    const QueueAddress queue = address_queue(printer);
    SchedulerLink link(queue.server);
    IppMessage listed;
    auto ask = [&](bool by_number) {
      return link.ask(queue.resource, get_jobs_request(queue, numbers, by_number),
                      {"job-id", "job-state", "job-state-reasons", "job-printer-state-message", "job-printer-state-reasons"},
                      &listed);
    };
    Answer got = ask(true);
    if (got.http == HTTP_STATUS_OK && got.status == IPP_STATUS_ERROR_NOT_FOUND) got = ask(false);
    if (!got.ok()) return fail(got.text);
    read_jobs(listed, numbers, answer.jobs);
    return answer;
  }
};

}  // namespace

std::shared_ptr<QueueQuery> make_system_queue_query() { return std::make_shared<CupsQueueQuery>(); }

}  // namespace corvane
