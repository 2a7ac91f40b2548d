#pragma once
// Print jobs: the local print request, its payload and format rules, and the job history.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace corvane {

// The JSON body of a local print request.
struct PrintRequest {
  std::string printer;
  std::string format = "document";
  std::string data_base64;
  std::uint32_t copies = 1;
  std::uint32_t dpi = 0;    // documents on label printers: 0 when not given
  std::string language{};  // documents on label printers: "zpl" or "epl" in any case, empty when not given
};

// The raw bytes of a job. They never change once made, so the job on its way to the spooler and the
// history that keeps it for reprints share one buffer instead of copying it.
class Payload {
 public:
  Payload() = default;
  Payload(std::string bytes);  // NOLINT: implicit by design, a payload is made from its bytes
  Payload(const char* bytes);  // NOLINT

  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }

  friend bool operator==(const Payload& payload, std::string_view bytes) { return payload.view() == bytes; }

 private:
  std::shared_ptr<const std::string> bytes_;
};

// The text followed by the payload's bytes.
std::string operator+(std::string text, const Payload& payload);

// A decoded job. `data` holds raw bytes; `format` is "raw" or "document". A document also keeps the
// request's own format, lower-cased ("pdf" and "png" name its kind; otherwise its first bytes tell), and
// what the request asked of label printers: `dpi` (0: not given) and `language` (lower-cased; empty: not
// given), both already checked.
struct PrintJob {
  std::string printer;
  std::string format;
  Payload data;
  std::uint32_t copies = 1;
  std::string document_format{};
  std::uint32_t dpi = 0;
  std::string language{};
};

// How the print endpoint refuses a body: a reading error (`json`), or the payload's or the format's
// text (`refusal`) as decode_base64 and normalize_format give it.
struct PrintBodyRefusal {
  std::optional<JsonError> json;
  std::string refusal;
};
// The print endpoint's reading of a body into a job, in its order: the request, then `copies` alone,
// then the payload, then `copies` with the payload's size, then the format. The request is read
// straight from the JSON text, without a document tree, so that memory stays proportional to what
// it keeps; members may come in any order and others are ignored. A reading error (`json`) is
// `read_json`'s (a syntax error, or a member given twice as a data error), or a data error naming the
// member (missing, null, of the wrong type or out of range), which the endpoint answers with 422.
// The payload is decoded into the body's own memory, which the job then keeps: a large payload costs
// no second buffer.
result<PrintJob, PrintBodyRefusal> read_print_job(std::string body);

// The most copies one job may ask for (the scheduler's own default ceiling), and the most bytes its
// copies may come to: the payload is written once per copy, so without them one request could hold a
// printing thread, its connection and its body's room for hours.
inline constexpr std::uint32_t MAX_COPIES = 9999;
inline constexpr std::uint64_t MAX_COPIES_BYTES = 256ull * 1024 * 1024;
inline constexpr std::string_view TOO_MANY_COPIES = "copies must be at most 9999";
inline constexpr std::string_view TOO_MANY_COPIES_BYTES = "copies times the payload's size must be at most 256 MiB";
// Nothing when `copies` copies of a payload of `payload_bytes` may be printed; otherwise one of the
// two texts above. Both readers (the local request and the remote command) check this before the
// job goes anywhere.
std::optional<std::string_view> copies_refusal(std::uint32_t copies, std::uint64_t payload_bytes);

// Strict standard Base64 into a buffer of the decoded size; the error is "invalid base64: " and the
// decoder's message.
result<std::string> decode_base64(std::string_view text);
// The same decoding of the `length` bytes at `from` in `buffer`, written over the buffer from its
// start, which then holds the decoded bytes alone. On an error, the buffer's contents are undefined.
result<ok_t> decode_base64_in_place(std::string& buffer, std::size_t from, std::size_t length);
// "raw" or "document", or "unknown format '<lower-cased text>'".
result<std::string> normalize_format(std::string_view format);
// A request's label settings checked and put on its job: the refusal names the member and the values
// allowed (documents/documents.hpp).
result<ok_t> apply_label_settings(PrintJob& job, std::uint32_t dpi, std::string_view language);

// What became of a job after the spooler took it, as the spooler last told. printed, failed and
// canceled are ends; unknown means the spooler could not be asked, no longer knows the job, or the
// job was followed past its limit.
enum class JobState { queued, held, printing, printed, failed, canceled, unknown };
constexpr std::string_view job_state_name(JobState state) {
  switch (state) {
    case JobState::queued: return "queued";
    case JobState::held: return "held";
    case JobState::printing: return "printing";
    case JobState::printed: return "printed";
    case JobState::failed: return "failed";
    case JobState::canceled: return "canceled";
    case JobState::unknown: break;
  }
  return "unknown";
}
constexpr bool is_end_state(JobState state) {
  return state == JobState::printed || state == JobState::failed || state == JobState::canceled;
}

// A job's state with the spooler's own reason keywords and its message (which may be empty).
struct JobProgress {
  JobState state = JobState::queued;
  std::vector<std::string> reasons;
  std::string message;
  friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

// How long a job is followed before it reads unknown.
inline constexpr std::chrono::minutes JOB_FOLLOW_LIMIT{10};

// Beside each record, outside its JSON form: the spooler's job number and what the watcher last
// learnt. `marks` is the watcher's own memory of what it has seen of the job (a spooler that
// forgets ended jobs needs it to tell how one ended); the history keeps it without reading it.
struct JobFollow {
  std::uint32_t spooler_job = 0;  // 0: the spooler gave none, so the job cannot be followed
  JobProgress progress;
  std::uint32_t marks = 0;
  bool unfinished = true;  // still followed
  std::chrono::steady_clock::time_point since;
};

// One printed job as the history holds it. `data` is emptied once 15 newer jobs have been recorded.
struct JobRecord {
  std::uint64_t ts_ms = 0;
  std::string id;
  std::string printer;
  std::string format;
  Payload data;
  std::uint32_t copies = 0;
  JobFollow follow;
};

// A job that the watcher still follows: a copy of its record's keys and follow state.
struct FollowedJob {
  std::string id;
  std::string printer;
  JobFollow follow;
};

// Where a job stands, as GET /v1/jobs/:id answers it.
struct JobStatus {
  std::string id;
  std::string printer;
  JobProgress progress;
};

// Milliseconds since 1970-01-01T00:00:00Z, rounded down; 0 for a clock that reads earlier.
std::uint64_t epoch_ms(std::chrono::system_clock::time_point when);

// One printed job as lists and reports show it.
struct JobSummary {
  std::uint64_t ts_ms = 0;
  std::string id;
  std::string printer;
  std::string format;
  std::uint32_t copies = 0;
  bool can_reprint = false;
};

// What a reprint needs: copies of the newest reprintable record's fields, the payload shared.
struct ReprintableJob {
  std::string printer;
  std::string format;
  Payload data;
  std::uint32_t copies = 0;
};

// The history of printed jobs: newest first, at most 40 records, payloads kept for the newest 15.
// Thread-safe: every operation holds one lock for its whole duration, does no I/O under it and hands
// out copies, never references into the history (payloads, which never change, are shared).
class JobHistory {
 public:
  static constexpr std::size_t MAX_RECORDS = 40;
  static constexpr std::size_t MAX_PAYLOADS = 15;

  // Adds a job that has just printed, stamped with the system clock, at the front. `spooler_job` is
  // the spooler's number for it; a job without one (0) reads unknown at once and is not followed.
  void record(std::string id, std::string printer, std::uint32_t copies, std::string format, Payload data,
              std::uint32_t spooler_job = 0);
  // Summaries of all records, newest first.
  std::vector<JobSummary> list() const;
  // The newest record with exactly this id that still holds its payload.
  std::optional<ReprintableJob> find_reprintable(std::string_view id) const;
  // Where the newest record with exactly this id stands.
  std::optional<JobStatus> status(std::string_view id) const;
  // The records still followed, newest first.
  std::vector<FollowedJob> unfinished() const;
  // Stores what the watcher learnt about a followed job: in every still-followed record with this id
  // and spooler job number (a record pushed out meanwhile is simply gone). `unfinished` false ends
  // the following.
  void update(const FollowedJob& job);

  // The one process-wide history, created empty on first use and never destroyed (server threads
  // still running while the process exits may use it).
  static JobHistory& global();

 private:
  mutable std::mutex mutex_;
  std::deque<JobRecord> records_;  // newest first
};

// The process-wide history's operations.
void record_job(std::string id, std::string printer, std::uint32_t copies, std::string format, Payload data,
                std::uint32_t spooler_job = 0);
std::vector<JobSummary> list_jobs();
std::optional<ReprintableJob> find_reprintable(std::string_view id);
std::optional<JobStatus> job_status(std::string_view id);
std::vector<FollowedJob> unfinished_jobs();
void update_job(const FollowedJob& job);

// The JSON form of a job: {"can_reprint","copies","format","id","printer","ts_ms"}.
json job_json(const JobSummary& job);
json jobs_json(const std::vector<JobSummary>& jobs);
// {"id","message","printer","reasons","state"}
json job_status_json(const JobStatus& status);

}  // namespace corvane
