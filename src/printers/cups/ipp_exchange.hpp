#pragma once
// One IPP request and its answer on a connection to the scheduler: the request (with a document's
// data after it) as one POST, and the answer read back within bounds: SCHEDULER_ANSWER_LIMIT_BYTES,
// SCHEDULER_VALUES_LIMIT values of one attribute (ipp_answer.hpp), SCHEDULER_ANSWER_TIME_LIMIT_SECONDS
// in all and SCHEDULER_SILENCE_LIMIT_SECONDS without a byte (cups_api.hpp). Shared by printing,
// the job-state query and discovery.
#include <cups/cups.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "printers/cups/ipp_answer.hpp"

namespace corvane {

struct IppDelete {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

inline bool ipp_ok(ipp_status_t code) { return code <= IPP_STATUS_OK_CONFLICTING; }

// The scheduler's answer to one request.
struct Answer {
  http_status_t http = HTTP_STATUS_ERROR;
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
  std::string text;  // the scheduler's reason, or why there was no answer
  int job_id = 0;    // the first job-id kept from the answer
  bool reusable = false;  // the connection is ready for another request
  bool heard = false;     // some of the answer came (it may still have been cut off or refused)
  bool ok() const { return http == HTTP_STATUS_OK && ipp_ok(status); }
};

// A new request of `operation` addressed to `printer_uri` on behalf of this process's user.
Ipp new_request(ipp_op_t operation, const std::string& printer_uri);

// The request and `data` after it as one POST of known length, without "Expect: 100-continue":
// waiting for the scheduler's go-ahead would cost a round trip per document. False when the
// connection failed (connection_reason says why). A request can go again, on another connection.
bool post_request(http_t* http, const std::string& resource, const Ipp& request, std::string_view data);

// The answer to the request just posted. The attributes named in `keep` go to `message` when given.
// An answer beyond its bounds is an error (HTTP_STATUS_ERROR) that says which bound, and leaves
// the connection not reusable.
Answer read_answer(http_t* http, std::initializer_list<std::string_view> keep = {}, IppMessage* message = nullptr);

// post_request, then read_answer.
Answer exchange(http_t* http, const std::string& resource, const Ipp& request, std::string_view data,
                std::initializer_list<std::string_view> keep = {}, IppMessage* message = nullptr);

// Why the last call on the connection failed.
std::string connection_reason(http_t* http);

}  // namespace corvane
