// The spooler seam over libcups. The printer name is the CUPS queue name; one print is one CUPS job
// titled "Corvane Label", and each page is one raw document of that job, so N copies come out as the
// payload N times. Every call blocks; print_raw runs them on a blocking worker.
//
// The two IPP requests are made here rather than through libcups's job helpers: cupsCreateJob asks
// the scheduler about the queue twice (two Get-Printer-Attributes) before it creates the job, which
// made a small print about 16 ms instead of 3 ms on a kept connection (bench/cups_job_calls.sh).
// A print is one Create-Job, sent at open (the scheduler refuses an unknown queue there,
// before any job exists), and one Send-Document per page, each a single POST whose length is known
// up front. Connections are kept between prints (IdlePool), so a print usually connects to nothing.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/os_error.hpp"
#include "printers/cups/cups_api.hpp"
#include "printers/cups/idle_pool.hpp"
#include "printers/printers.hpp"

namespace corvane {
namespace {

constexpr const char* JOB_TITLE = "Corvane Label";
// Enough for the prints that run at once in a burst; the blocking pool's ceiling bounds the rest.
constexpr std::size_t IDLE_CONNECTIONS = 4;
// Well under the scheduler's own idle timeout and any middlebox's on the way to a remote one.
constexpr auto MAX_IDLE = std::chrono::seconds(30);

bool ipp_ok(ipp_status_t code) { return code <= IPP_STATUS_OK_CONFLICTING; }

// A job-uuid of its own for each print (a random UUID, RFC 4122 version 4), or "" when the system
// gives no random bytes.
std::string new_job_key() {
  unsigned char b[16];
  if (::getentropy(b, sizeof b) != 0) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[46];
  std::snprintf(text, sizeof text, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

IdlePool<CupsConnection>& idle_connections() {
  // Never destroyed: a print may still be under way on the blocking pool at exit.
  static auto* pool = new IdlePool<CupsConnection>(IDLE_CONNECTIONS, MAX_IDLE);
  return *pool;
}

// The scheduler libcups would reach now, read afresh: CUPS_SERVER may have changed since the last print.
std::string current_server() {
  cupsSetServer(nullptr);
  return cups_server_text() + " encryption " + std::to_string(static_cast<int>(cupsEncryption()));
}

// A kept connection that the scheduler has not closed meanwhile (a restart, its idle timeout):
// nothing waiting to be read and not at its end.
bool still_open(http_t* http) {
  char byte = 0;
  const ssize_t n = ::recv(httpGetFd(http), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// The scheduler's answer to one request.
struct Answer {
  http_status_t http = HTTP_STATUS_ERROR;
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
  std::string text;  // the scheduler's reason, or why there was no answer
  int job_id = 0;
  bool reusable = false;  // the connection is ready for another request
  bool ok() const { return http == HTTP_STATUS_OK && ipp_ok(status); }
};

class CupsSpooler final : public Spooler {
 public:
  ~CupsSpooler() override { close(); }

  bool open(const std::string& printer) override {
    address(printer);
    job_key_ = new_job_key();

    bool reused = false;
    if (!acquire(reused)) return false;
    Answer created = exchange(create_job_request(), {});
    // A kept connection can still have been closed by the scheduler just now, before the request
    // reached it; or the scheduler took it, made the job, and the answer was lost on the way. At the
    // socket both look alike, so the scheduler is asked which on a new connection. A scheduler that
    // took the request and said nothing has had its time.
    if (created.http == HTTP_STATUS_ERROR && reused && httpError(http_.get()) != ETIMEDOUT) {
      http_.reset();
      auto again = created_again(created);
      if (!again) return failed(again.error());
      created = std::move(again).value();
    }
    reusable_ = created.reusable;
    if (created.ok() && created.job_id > 0) {
      job_id_ = created.job_id;
      return true;
    }
    // No queue by that name, or no answer at all: the printer cannot be opened. Any other refusal
    // (a queue not accepting jobs) belongs to starting the document.
    if (created.http != HTTP_STATUS_OK || created.status == IPP_STATUS_ERROR_NOT_FOUND) {
      release();
      return failed(created.text);
    }
    refusal_ = created.ok() ? "the print server gave no job number" : created.text;
    return true;
  }

  std::uint32_t start_doc(std::uint32_t pages) override {
    pages_ = pages;
    if (job_id_ == 0) {
      error_ = refusal_;
      return 0;
    }
    return static_cast<std::uint32_t>(job_id_);
  }

  // The document's request goes with its data, in write.
  bool start_page() override {
    if (job_id_ == 0 || page_ >= pages_) return failed("more pages than the document was started with");
    ++page_;
    in_page_ = true;
    return true;
  }

  bool write(std::string_view data, std::uint32_t& written) override {
    written = 0;
    if (!in_page_) return failed("no page was started");
    in_page_ = false;
    reusable_ = false;  // an answer is due before the next request
    if (!post(send_document_request(page_ == pages_), data)) return failed(connection_reason());
    answer_due_ = true;
    written = static_cast<std::uint32_t>(data.size());
    return true;
  }

  bool end_page() override {
    answer_due_ = false;
    Answer sent = read_answer();
    reusable_ = sent.reusable;
    if (!sent.ok()) return failed(sent.text);
    if (page_ == pages_) complete_ = true;
    return true;
  }

  // The job was closed by its last document; nothing is left to send.
  bool end_doc() override { return complete_ || failed("the job's last document was not sent"); }

  void close() override {
    if (job_id_ != 0 && !complete_) cancel_job();
    release();
  }

  void set_document_format(std::string_view mime_type) override { format_ = mime_type; }

  std::string last_error_text() override { return error_; }

  // One Get-Jobs for exactly the asked jobs. The scheduler refuses the whole request when one of
  // them is no longer known; then one more asks for the queue's jobs from the lowest number on.
  result<QueueJobs> jobs(const std::string& printer, const std::vector<std::uint32_t>& numbers) override {
    QueueJobs answer;
    if (numbers.empty()) return answer;
    address(printer);
    Ipp response;
    Answer got = ask([&] { return get_jobs_request(numbers, true); }, response);
    if (got.http == HTTP_STATUS_OK && got.status == IPP_STATUS_ERROR_NOT_FOUND) {
      got = ask([&] { return get_jobs_request(numbers, false); }, response);
    }
    release();
    if (!got.ok()) return fail(got.text);
    read_jobs(response.get(), numbers, answer.jobs);
    return answer;
  }

 private:
  // The queue's resource and URI on the scheduler libcups would reach now.
  void address(const std::string& printer) {
    printer_ = printer;
    resource_ = "/printers/" + printer;
    char uri[HTTP_MAX_URI];
    httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), resource_.c_str());
    uri_ = uri;
    server_ = current_server();
  }

  // A request without data on a kept or new connection, sent again once on a new connection when a
  // kept one turns out closed; the answer's attributes go to `response`.
  template <class MakeRequest>
  Answer ask(MakeRequest make_request, Ipp& response) {
    Answer got;
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      if (!acquire(reused)) {
        got.text = error_;
        return got;
      }
      got = exchange(make_request(), {}, &response);
      if (got.http != HTTP_STATUS_ERROR || !reused || attempt > 0) break;
      http_.reset();
    }
    reusable_ = got.reusable;
    return got;
  }

  // After a Create-Job whose answer was lost: on a new connection, the job that request made if the
  // scheduler took it (the not-completed job of this user on this queue that carries this print's
  // job-uuid), or else a new Create-Job. Without a key of its own, or when the scheduler will not
  // show its jobs, the request is not sent again: a second job would stay behind, waiting for
  // documents until the scheduler's own timeout, when the first one had reached it.
  result<Answer> created_again(const Answer& lost) {
    if (job_key_.empty()) return lost;
    auto http = connect_to_scheduler();
    if (!http) return fail(http.error());
    http_ = std::move(http).value();
    Ipp response;
    Answer found = exchange(find_job_request(), {}, &response);
    if (found.http == HTTP_STATUS_OK && found.status == IPP_STATUS_ERROR_NOT_FOUND) return found;  // no such queue
    if (!found.ok()) {
      found.http = HTTP_STATUS_ERROR;  // no job, and no answer to the Create-Job
      return found;
    }
    if (const int job = job_with_key(response.get()); job > 0) {
      found.job_id = job;
      return found;
    }
    if (!found.reusable) {
      http_.reset();
      auto again = connect_to_scheduler();
      if (!again) return fail(again.error());
      http_ = std::move(again).value();
    }
    return exchange(create_job_request(), {});
  }

  // A kept connection to the current server, or a new one.
  bool acquire(bool& reused) {
    while (auto kept = idle_connections().take(server_)) {
      if (still_open(kept->get())) {
        http_ = std::move(*kept);
        reused = true;
        return true;
      }
    }
    auto http = connect_to_scheduler();
    if (!http) return failed(http.error());
    http_ = std::move(http).value();
    reused = false;
    return true;
  }

  // The connection goes back to the pool when nothing is left half-said on it.
  void release() {
    if (http_ && reusable_) idle_connections().give_back(server_, std::move(http_));
    http_.reset();
    reusable_ = false;
  }

  Ipp create_job_request() const {
    Ipp request(ippNewRequest(IPP_OP_CREATE_JOB));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, JOB_TITLE);
    if (!job_key_.empty()) ippAddString(request.get(), IPP_TAG_JOB, IPP_TAG_URI, "job-uuid", nullptr, job_key_.c_str());
    return request;
  }

  Ipp find_job_request() const {
    static constexpr const char* ATTRIBUTES[] = {"job-id", "job-uuid"};
    Ipp request(ippNewRequest(IPP_OP_GET_JOBS));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "my-jobs", 1);
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(ATTRIBUTES)), nullptr, ATTRIBUTES);
    return request;
  }

  // The job among the answer's job groups that carries this print's key, or 0.
  int job_with_key(ipp_t* response) const {
    int id = 0;
    bool ours = false;
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr; attr = ippNextAttribute(response)) {
      const char* name = ippGetName(attr);
      if (name == nullptr) {  // the end of a job's group
        if (ours && id > 0) return id;
        id = 0;
        ours = false;
      } else if (std::string_view(name) == "job-id") {
        id = ippGetInteger(attr, 0);
      } else if (std::string_view(name) == "job-uuid") {
        const char* uuid = ippGetString(attr, 0, nullptr);
        ours = uuid != nullptr && job_key_ == uuid;
      }
    }
    return ours && id > 0 ? id : 0;
  }

  Ipp send_document_request(bool last) const {
    Ipp request(ippNewRequest(IPP_OP_SEND_DOCUMENT));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id_);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, JOB_TITLE);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format_.c_str());
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "last-document", last ? 1 : 0);
    return request;
  }

  // The request and `data` after it as one POST of known length, without "Expect: 100-continue":
  // waiting for the scheduler's go-ahead would cost a round trip per document.
  bool post(Ipp request, std::string_view data) {
    http_t* http = http_.get();
    httpClearFields(http);
    httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
    httpSetLength(http, ippLength(request.get()) + data.size());
    if (httpPost(http, resource_.c_str()) != 0) return false;
    for (;;) {
      const ipp_state_t state = ippWrite(http, request.get());
      if (state == IPP_STATE_DATA) break;
      if (state == IPP_STATE_ERROR) return false;
    }
    if (!data.empty() && httpWrite2(http, data.data(), data.size()) < 0) return false;
    return httpFlushWrite(http) >= 0;
  }

  Answer read_answer(Ipp* keep = nullptr) {
    http_t* http = http_.get();
    Answer answer;
    http_status_t status = HTTP_STATUS_CONTINUE;
    while (status == HTTP_STATUS_CONTINUE) status = httpUpdate(http);
    answer.http = status;
    if (status == HTTP_STATUS_ERROR) {
      answer.text = connection_reason();
      return answer;
    }
    if (status != HTTP_STATUS_OK) {
      answer.text = httpStatus(status);
      return answer;
    }
    Ipp response(ippNew());
    for (;;) {
      const ipp_state_t state = ippRead(http, response.get());
      if (state == IPP_STATE_DATA) break;
      if (state == IPP_STATE_ERROR) {
        answer.http = HTTP_STATUS_ERROR;
        answer.text = httpError(http) == ETIMEDOUT ? silent_server() : "the print server's answer could not be read";
        return answer;
      }
    }
    answer.status = ippGetStatusCode(response.get());
    ipp_attribute_t* message = ippFindAttribute(response.get(), "status-message", IPP_TAG_TEXT);
    const char* text = message != nullptr ? ippGetString(message, 0, nullptr) : nullptr;
    answer.text = text != nullptr && *text != '\0' ? text : ippErrorString(answer.status);
    if (ipp_attribute_t* job = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER)) {
      answer.job_id = ippGetInteger(job, 0);
    }
    if (httpGetState(http) != HTTP_STATE_WAITING) httpFlush(http);
    const char* connection = httpGetField(http, HTTP_FIELD_CONNECTION);
    answer.reusable =
        httpGetState(http) == HTTP_STATE_WAITING && (connection == nullptr || ::strcasecmp(connection, "close") != 0);
    if (keep != nullptr) *keep = std::move(response);
    return answer;
  }

  Answer exchange(Ipp request, std::string_view data, Ipp* keep = nullptr) {
    if (!post(std::move(request), data)) {
      Answer lost;
      lost.text = connection_reason();
      return lost;
    }
    return read_answer(keep);
  }

  // Get-Jobs for the asked jobs by their numbers, or for every job of the queue from the lowest
  // asked number to the highest (first-job-id is the scheduler's own extension; its jobs come in
  // ascending order, so the limit takes in every asked one).
  Ipp get_jobs_request(const std::vector<std::uint32_t>& numbers, bool by_number) const {
    static constexpr const char* ATTRIBUTES[] = {"job-id", "job-state", "job-state-reasons",
                                                 "job-printer-state-message", "job-printer-state-reasons"};
    Ipp request(ippNewRequest(IPP_OP_GET_JOBS));
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    if (by_number) {
      std::vector<int> ids(numbers.begin(), numbers.end());
      ippAddIntegers(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-ids", static_cast<int>(ids.size()),
                     ids.data());
    } else {
      const auto [lowest, highest] = std::minmax_element(numbers.begin(), numbers.end());
      ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
      ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id", static_cast<int>(*lowest));
      ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "limit",
                    static_cast<int>(*highest - *lowest + 1));
    }
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(ATTRIBUTES)), nullptr, ATTRIBUTES);
    return request;
  }

  // The asked jobs among the answer's job groups (each ends at a separator or at the end).
  void read_jobs(ipp_t* response, const std::vector<std::uint32_t>& numbers, std::vector<SpoolerJob>& out) const {
    SpoolerJob job;
    std::vector<std::string> printer_reasons;
    std::vector<std::string> job_reasons;
    int state = 0;
    auto finish = [&] {
      if (job.number != 0 && std::find(numbers.begin(), numbers.end(), job.number) != numbers.end()) {
        job.progress.state = state_of(state);
        // The printer's reasons first: they say why (media-empty-error); the job's say where it stopped.
        job.progress.reasons = std::move(printer_reasons);
        job.progress.reasons.insert(job.progress.reasons.end(), job_reasons.begin(), job_reasons.end());
        out.push_back(std::move(job));
      }
      job = SpoolerJob();
      printer_reasons.clear();
      job_reasons.clear();
      state = 0;
    };
    for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr; attr = ippNextAttribute(response)) {
      const char* name = ippGetName(attr);
      if (name == nullptr) {
        finish();
        continue;
      }
      const std::string_view n(name);
      if (n == "job-id") {
        const int id = ippGetInteger(attr, 0);
        job.number = id > 0 ? static_cast<std::uint32_t>(id) : 0;
      } else if (n == "job-state") {
        state = ippGetInteger(attr, 0);
      } else if (n == "job-state-reasons" || n == "job-printer-state-reasons") {
        auto& into = n == "job-state-reasons" ? job_reasons : printer_reasons;
        for (int i = 0; i < ippGetCount(attr); ++i) {
          const char* reason = ippGetString(attr, i, nullptr);
          if (reason != nullptr && std::string_view(reason) != "none") into.emplace_back(reason);
        }
      } else if (n == "job-printer-state-message") {
        const char* text = ippGetString(attr, 0, nullptr);
        job.progress.message = text != nullptr ? text : "";
      }
    }
    finish();
  }

  static JobState state_of(int job_state) {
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

  std::string connection_reason() const {
    int err = httpError(http_.get());
    if (err == ETIMEDOUT) return silent_server();
    return err != 0 ? errno_text(err) : "the print server did not answer";
  }

  static std::string silent_server() {
    return "the print server did not answer within " + std::to_string(SCHEDULER_SILENCE_LIMIT_SECONDS) + " seconds";
  }

  // A job left without its last document would stay pending on the scheduler. A document sent whole
  // is answered first, so that the scheduler has finished with it before the cancel; a connection
  // in the middle of a document cannot carry the cancel, so it is dropped for another.
  void cancel_job() {
    bool reused = false;
    if (answer_due_) {
      answer_due_ = false;
      reusable_ = read_answer().reusable;
    }
    if (!reusable_) {
      http_.reset();
      if (!acquire(reused)) {
        job_id_ = 0;
        return;
      }
    }
    const ipp_status_t status = cupsCancelJob2(http_.get(), printer_.c_str(), job_id_, 0);
    reusable_ = ipp_ok(status) && httpGetState(http_.get()) == HTTP_STATE_WAITING;
    job_id_ = 0;
  }

  bool failed(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  CupsConnection http_;
  bool reusable_ = false;
  std::string server_;
  std::string printer_;
  std::string resource_;
  std::string uri_;
  int job_id_ = 0;
  std::string format_ = CUPS_FORMAT_RAW;
  std::string job_key_;  // this print's job-uuid, by which its job is found when an answer is lost
  std::string refusal_;  // why the scheduler would not create the job
  std::uint32_t pages_ = 0;
  std::uint32_t page_ = 0;
  bool in_page_ = false;
  bool answer_due_ = false;  // a document went whole and its answer is still to be read
  bool complete_ = false;
  std::string error_;
};

}  // namespace

std::unique_ptr<Spooler> make_system_spooler() { return std::make_unique<CupsSpooler>(); }

}  // namespace corvane
