// The spooler seam over libcups: the print's state machine. The printer name is the CUPS queue name;
// one print is one CUPS job titled "Corvane Label", and each page is one raw document of that job,
// so N copies come out as the payload N times. Every call blocks; print_raw runs them on a blocking
// worker.
//
// The two IPP requests are made here rather than through libcups's job helpers: cupsCreateJob asks
// the scheduler about the queue twice (two Get-Printer-Attributes) before it creates the job, which
// made a small print about 16 ms instead of 3 ms on a kept connection (bench/cups_job_calls.sh).
// A print is one Create-Job, sent at open (the scheduler refuses an unknown queue there,
// before any job exists), and one Send-Document per page, each a single POST whose length is known
// up front. Connections are kept between prints (scheduler_link.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "printers/cups/ipp_exchange.hpp"
#include "printers/cups/job_recovery.hpp"
#include "printers/cups/scheduler_link.hpp"
#include "printers/spooler.hpp"

namespace corvane {
namespace {

constexpr const char* JOB_TITLE = "Corvane Label";

// Where a print stands, from open to close.
enum class Stage : std::uint8_t {
  closed,       // not open, or given up
  refused,      // open, but the scheduler would not create the job (refusal_ says why)
  created,      // the job exists; no page under way
  in_page,      // a page was started and its document is still to be sent
  answer_due,   // a document went whole and its answer is still to be read
  complete,     // the job's last document was taken
};

class CupsSpooler final : public Spooler {
 public:
  ~CupsSpooler() override { close(); }

  bool open(const std::string& printer) override {
    queue_ = address_queue(printer);
    link_.emplace(queue_.server);
    job_key_ = new_job_key();

    if (auto why = link_->acquire()) return failed(std::move(*why));
    const Ipp create = create_job_request();
    Answer created = exchange(link_->get(), queue_.resource, create, {}, {"job-id"});
    // A kept connection can still have been closed by the scheduler just now, before the request
    // reached it; or the scheduler took it, made the job, and the answer was lost on the way. At the
    // socket both look alike, so the scheduler is asked which on a new connection. A scheduler that
    // took the request and said nothing has had its time.
    if (created.http == HTTP_STATUS_ERROR && link_->reused() && httpError(link_->get()) != ETIMEDOUT) {
      auto again = create_job_again(*link_, queue_, create, job_key_, created);
      if (!again) return failed(again.error());
      created = std::move(again).value();
    }
    link_->set_reusable(created.reusable);
    if (created.ok() && created.job_id > 0) {
      job_id_ = created.job_id;
      stage_ = Stage::created;
      return true;
    }
    // No queue by that name, or no answer at all: the printer cannot be opened. Any other refusal
    // (a queue not accepting jobs) belongs to starting the document.
    if (created.http != HTTP_STATUS_OK || created.status == IPP_STATUS_ERROR_NOT_FOUND) {
      link_->release();
      return failed(created.text);
    }
    refusal_ = created.ok() ? "the print server gave no job number" : created.text;
    stage_ = Stage::refused;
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
    if (stage_ != Stage::created || page_ >= pages_) return failed("more pages than the document was started with");
    ++page_;
    stage_ = Stage::in_page;
    return true;
  }

  bool write(std::string_view data, std::uint32_t& written) override {
    written = 0;
    if (stage_ != Stage::in_page) return failed("no page was started");
    stage_ = Stage::created;
    link_->set_reusable(false);  // an answer is due before the next request
    if (!post_request(link_->get(), queue_.resource, send_document_request(page_ == pages_), data)) {
      return failed(connection_reason(link_->get()));
    }
    stage_ = Stage::answer_due;
    written = static_cast<std::uint32_t>(data.size());
    return true;
  }

  bool end_page() override {
    if (stage_ != Stage::answer_due) return failed("no page was sent");
    stage_ = Stage::created;
    const Answer sent = read_answer(link_->get());
    link_->set_reusable(sent.reusable);
    if (!sent.ok()) return failed(sent.text);
    if (page_ == pages_) stage_ = Stage::complete;
    return true;
  }

  // The job was closed by its last document; nothing is left to send.
  bool end_doc() override { return stage_ == Stage::complete || failed("the job's last document was not sent"); }

  void close() override {
    if (job_id_ != 0 && stage_ != Stage::complete) cancel_job();
    if (link_) link_->release();
    stage_ = Stage::closed;
    job_id_ = 0;
  }

  void set_document_format(std::string_view mime_type) override { format_ = mime_type; }

  std::string last_error_text() override { return error_; }

 private:
  Ipp create_job_request() const {
    Ipp request = new_request(IPP_OP_CREATE_JOB, queue_.uri);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, JOB_TITLE);
    if (!job_key_.empty()) ippAddString(request.get(), IPP_TAG_JOB, IPP_TAG_URI, "job-uuid", nullptr, job_key_.c_str());
    return request;
  }

  Ipp send_document_request(bool last) const {
    Ipp request = new_request(IPP_OP_SEND_DOCUMENT, queue_.uri);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id_);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr, JOB_TITLE);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format_.c_str());
    ippAddBoolean(request.get(), IPP_TAG_OPERATION, "last-document", last ? 1 : 0);
    return request;
  }

  // A job left without its last document would stay pending on the scheduler. A document sent whole
  // is answered first, so that the scheduler has finished with it before the cancel; a connection
  // in the middle of a document cannot carry the cancel, so it is dropped for another.
  void cancel_job() {
    if (stage_ == Stage::answer_due) {
      stage_ = Stage::created;
      link_->set_reusable(read_answer(link_->get()).reusable);
    }
    if (!link_->reusable() || !link_->connected()) {
      link_->drop();
      if (link_->acquire()) return;
    }
    Ipp cancel = new_request(IPP_OP_CANCEL_JOB, queue_.uri);
    ippAddInteger(cancel.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id_);
    link_->set_reusable(exchange(link_->get(), queue_.resource, cancel, {}).reusable);
  }

  bool failed(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  QueueAddress queue_;
  std::optional<SchedulerLink> link_;
  Stage stage_ = Stage::closed;
  int job_id_ = 0;
  std::string format_ = CUPS_FORMAT_RAW;
  std::string job_key_;  // this print's job-uuid, by which its job is found when an answer is lost
  std::string refusal_;  // why the scheduler would not create the job
  std::uint32_t pages_ = 0;
  std::uint32_t page_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<Spooler> make_system_spooler() { return std::make_unique<CupsSpooler>(); }

}  // namespace corvane
