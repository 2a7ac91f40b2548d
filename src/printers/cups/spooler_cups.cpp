// The spooler seam over libcups. The printer name is the CUPS queue name; one print is one CUPS job
// titled "Corvane Label", and each page is one raw document of that job, so N copies come out as the
// payload N times. Every call blocks; print_raw runs them on a blocking worker.
#include "printers/cups/cups_api.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "printers/printers.hpp"

namespace corvane {
namespace {

constexpr const char* JOB_TITLE = "Corvane Label";
// How long reaching the scheduler may take; the calls on the connection have no limit.
constexpr int CONNECT_MSEC = 30000;

bool ipp_ok(ipp_status_t code) { return code <= IPP_STATUS_OK_CONFLICTING; }


// The agent never asks anyone for a password: a scheduler that wants one refuses the call.
const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

class CupsSpooler final : public Spooler {
 public:
  ~CupsSpooler() override { close(); }

  bool open(const std::string& printer) override {
    auto api = cups_api();
    if (!api) return failed(api.error());
    cups_ = api.value();
    cups_->cupsSetPasswordCB2(no_password, nullptr);
    http_ = connect();
    if (http_ == nullptr) return false;
    printer_ = printer;
    if (!queue_exists()) {
      error_ = cups_reason("The printer or class does not exist.");
      cups_->httpClose(http_);
      http_ = nullptr;
      return false;
    }
    return true;
  }

  std::uint32_t start_doc(std::uint32_t pages) override {
    pages_ = pages;
    int job = cups_->cupsCreateJob(http_, printer_.c_str(), JOB_TITLE, 0, nullptr);
    if (job <= 0) {
      error_ = cups_reason(connection_reason());
      return 0;
    }
    job_id_ = job;
    return static_cast<std::uint32_t>(job);
  }

  bool start_page() override {
    if (page_ >= pages_) return failed("more pages than the document was started with");
    int last = page_ + 1 == pages_ ? 1 : 0;
    http_status_t code =
        cups_->cupsStartDocument(http_, printer_.c_str(), job_id_, JOB_TITLE, CUPS_FORMAT_RAW, last);
    if (code != HTTP_STATUS_CONTINUE) return failed(cups_reason(http_reason(code)));
    ++page_;
    return true;
  }

  bool write(std::string_view data, std::uint32_t& written) override {
    written = 0;
    http_status_t code = cups_->cupsWriteRequestData(http_, data.data(), data.size());
    if (code != HTTP_STATUS_CONTINUE) return failed(cups_reason(http_reason(code)));
    written = static_cast<std::uint32_t>(data.size());
    return true;
  }

  bool end_page() override {
    ipp_status_t code = cups_->cupsFinishDocument(http_, printer_.c_str());
    if (!ipp_ok(code)) return failed(cups_reason(cups_->ippErrorString(code)));
    if (page_ == pages_) complete_ = true;
    return true;
  }

  // The job was closed by its last document; nothing is left to send.
  bool end_doc() override { return complete_ || failed("the job's last document was not sent"); }

  void close() override {
    if (cups_ == nullptr) return;  // never opened
    if (job_id_ != 0 && !complete_) cancel_job();
    if (http_ != nullptr) cups_->httpClose(http_);
    http_ = nullptr;
    // Lets the next print on this pool thread find the server afresh.
    cups_->cupsSetServer(nullptr);
  }

  std::string last_error_text() override { return error_; }

 private:
  // The scheduler libcups finds by itself: CUPS_SERVER, the client configuration or the local socket.
  // Created without connecting (a zero time limit), then connected, so that the connection's own
  // error is still there to report when it fails.
  http_t* connect() {
    std::string server = cups_->cupsServer();
    // Appended in two steps: g++ 12 at -O3 warns falsely (-Wrestrict) about ":" + std::to_string(...).
    if (server.empty() || server.front() != '/') server.append(":").append(std::to_string(cups_->ippPort()));
    http_t* http = cups_->httpConnect2(cups_->cupsServer(), cups_->ippPort(), nullptr, AF_UNSPEC,
                                       cups_->cupsEncryption(), 1, 0, nullptr);
    if (http == nullptr) {
      error_ = "cannot find the print server " + server;
      return nullptr;
    }
    if (cups_->httpReconnect2(http, CONNECT_MSEC, nullptr) != 0) {
      int err = cups_->httpError(http);
      error_ = "cannot connect to the print server " + server + ": " + std::strerror(err != 0 ? err : ECONNREFUSED);
      cups_->httpClose(http);
      return nullptr;
    }
    return http;
  }

  // One Get-Printer-Attributes request for the queue: the cheapest question that tells a queue the
  // scheduler knows from one it does not (looking the destination up would cost three requests).
  bool queue_exists() {
    char uri[HTTP_MAX_URI];
    const std::string resource = "/printers/" + printer_;
    cups_->httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", cups_->ippPort(),
                           resource.c_str());
    ipp_t* request = cups_->ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    cups_->ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    cups_->ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    cups_->ippDelete(cups_->cupsDoRequest(http_, request, "/"));
    return ipp_ok(cups_->cupsLastError());
  }

  // CUPS's reason for the call that just failed. The IPP status decides: libcups keeps the last
  // error text across successful calls, so the text counts only while the status is an error.
  // Failures below IPP (HTTP or the connection) have no IPP status; the caller's fallback names them.
  std::string cups_reason(std::string fallback) const {
    ipp_status_t code = cups_->cupsLastError();
    if (ipp_ok(code)) return fallback;
    const char* text = cups_->cupsLastErrorString();
    if (text != nullptr && *text != '\0') return text;
    return cups_->ippErrorString(code);
  }

  std::string connection_reason() const {
    int err = cups_->httpError(http_);
    return err != 0 ? std::strerror(err) : "the print server did not answer";
  }

  std::string http_reason(http_status_t code) const {
    if (code == HTTP_STATUS_ERROR) return connection_reason();
    return cups_->httpStatus(code);
  }

  // A job left without its last document would stay pending on the scheduler. The connection may
  // be in the middle of a document, so the cancel goes over a fresh one.
  void cancel_job() {
    if (http_ != nullptr) cups_->httpClose(http_);
    http_ = connect();
    if (http_ != nullptr) cups_->cupsCancelJob2(http_, printer_.c_str(), job_id_, 0);
    job_id_ = 0;
  }

  bool failed(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  const CupsApi* cups_ = nullptr;
  http_t* http_ = nullptr;
  std::string printer_;
  int job_id_ = 0;
  std::uint32_t pages_ = 0;
  std::uint32_t page_ = 0;
  bool complete_ = false;
  std::string error_;
};

}  // namespace

std::unique_ptr<Spooler> make_system_spooler() { return std::make_unique<CupsSpooler>(); }

}  // namespace corvane
