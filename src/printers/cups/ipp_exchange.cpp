#include "printers/cups/ipp_exchange.hpp"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "common/os_error.hpp"
#include "printers/cups/cups_api.hpp"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;

// After the answer's message, the most read to reach the end of its body before the connection is
// given up rather than kept.
constexpr std::size_t MAX_TRAILING_BYTES = 64 * 1024;

std::string silent_server() {
  return "the print server did not answer within " + std::to_string(SCHEDULER_SILENCE_LIMIT_SECONDS) + " seconds";
}

std::string too_slow() {
  return "the print server's answer took longer than " + std::to_string(SCHEDULER_ANSWER_TIME_LIMIT_SECONDS) +
         " seconds";
}

// Limits the next wait to what is left until the deadline; false when nothing is left.
bool wait_until(http_t* http, Clock::time_point deadline) {
  const auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  limit_next_wait(http, left);
  return true;
}

// Why a call that waited for the scheduler failed. A wait that ran out when less than the silence
// limit was left ran out at the deadline (the wait is counted in whole milliseconds, so it may end a
// little before it).
std::string reason_before(http_t* http, Clock::time_point deadline) {
  if (httpError(http) == ETIMEDOUT && Clock::now() + std::chrono::milliseconds(100) >= deadline) return too_slow();
  return connection_reason(http);
}

// The answer's body, read within the answer's deadline.
class HttpSource final : public IppSource {
 public:
  HttpSource(http_t* http, Clock::time_point deadline) : http_(http), deadline_(deadline) {}
  result<std::size_t> read_some(char* buffer, std::size_t size) override {
    if (!wait_until(http_, deadline_)) return fail(too_slow());
    const ssize_t n = httpRead2(http_, buffer, size);
    // libcups gives 0 rather than an error when a wait for the next chunk's size runs out.
    if (n < 0 || (n == 0 && httpError(http_) == ETIMEDOUT)) return fail(reason_before(http_, deadline_));
    return static_cast<std::size_t>(n);
  }

 private:
  http_t* http_;
  Clock::time_point deadline_;
};

// Reads what is left of the body after the message (usually nothing but the end of its chunks);
// whether the connection is then ready for another request.
bool finish_body(http_t* http, HttpSource& source) {
  char scratch[4096];
  std::size_t trailing = 0;
  while (httpGetState(http) != HTTP_STATE_WAITING && trailing <= MAX_TRAILING_BYTES) {
    auto n = source.read_some(scratch, sizeof scratch);
    if (!n || *n == 0) break;
    trailing += *n;
  }
  const char* connection = httpGetField(http, HTTP_FIELD_CONNECTION);
  return httpGetState(http) == HTTP_STATE_WAITING && (connection == nullptr || ::strcasecmp(connection, "close") != 0);
}

}  // namespace

Ipp new_request(ipp_op_t operation, const std::string& printer_uri) {
  Ipp request(ippNewRequest(operation));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

bool post_request(http_t* http, const std::string& resource, const Ipp& request, std::string_view data) {
  ippSetState(request.get(), IPP_STATE_IDLE);  // so that a request can go again on another connection
  limit_next_wait(http, SCHEDULER_SILENCE_LIMIT_SECONDS);  // the last answer's deadline may have shortened it
  httpClearFields(http);
  httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
  httpSetLength(http, ippLength(request.get()) + data.size());
  if (httpPost(http, resource.c_str()) != 0) return false;
  for (;;) {
    const ipp_state_t state = ippWrite(http, request.get());
    if (state == IPP_STATE_DATA) break;
    if (state == IPP_STATE_ERROR) return false;
  }
  if (!data.empty() && httpWrite2(http, data.data(), data.size()) < 0) return false;
  return httpFlushWrite(http) >= 0;
}

Answer read_answer(http_t* http, std::initializer_list<std::string_view> keep, IppMessage* message) {
  const auto deadline = Clock::now() + std::chrono::seconds(SCHEDULER_ANSWER_TIME_LIMIT_SECONDS);
  Answer answer;
  http_status_t status = HTTP_STATUS_CONTINUE;
  while (status == HTTP_STATUS_CONTINUE) {
    if (!wait_until(http, deadline)) {
      answer.text = too_slow();
      return answer;
    }
    status = httpUpdate(http);
  }
  answer.http = status;
  answer.heard = status != HTTP_STATUS_ERROR;
  if (status == HTTP_STATUS_ERROR) {
    answer.text = reason_before(http, deadline);
    return answer;
  }
  if (status != HTTP_STATUS_OK) {
    answer.text = httpStatus(status);
    return answer;
  }
  HttpSource source(http, deadline);
  auto read = read_ipp_message(source, keep);
  if (!read) {
    answer.http = HTTP_STATUS_ERROR;
    answer.text = std::move(read).error();
    return answer;
  }
  answer.status = static_cast<ipp_status_t>(read->status);
  const IppAttribute* said = read->operation_attribute("status-message");
  const std::string text = said != nullptr ? said->text() : std::string();
  answer.text = !text.empty() ? text : ippErrorString(answer.status);
  for (const auto& group : read->groups) {
    const IppAttribute* job = group.find("job-id");
    if (job != nullptr && answer.job_id == 0) answer.job_id = job->integer();
  }
  answer.reusable = finish_body(http, source);
  if (message != nullptr) *message = std::move(read).value();
  return answer;
}

Answer exchange(http_t* http, const std::string& resource, const Ipp& request, std::string_view data,
                std::initializer_list<std::string_view> keep, IppMessage* message) {
  if (!post_request(http, resource, request, data)) {
    Answer lost;
    lost.text = connection_reason(http);
    return lost;
  }
  return read_answer(http, keep, message);
}

std::string connection_reason(http_t* http) {
  const int err = httpError(http);
  if (err == ETIMEDOUT) return silent_server();
  return err != 0 ? errno_text(err) : "the print server did not answer";
}

}  // namespace corvane
