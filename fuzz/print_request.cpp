// The print endpoint's reading of a body (read_print_job: the request straight from its text, then
// copies, payload and format) agrees with the same steps taken one by one from the document tree,
// error kind and text included, and gives the same job.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "jobs/jobs.hpp"
#include "jobs/jobs_test_hooks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto job = corvane::read_print_job(std::string(text));
  const auto tree = corvane::read_json(text);
  if (!tree) {
    FUZZ_CHECK(!job.ok() && job.error().json);
    FUZZ_CHECK(job.error().json->kind == tree.error().kind);
    FUZZ_CHECK(job.error().json->message == tree.error().message);
    return 0;
  }
  const auto request = corvane::read_print_request(*tree);
  if (!request) {
    FUZZ_CHECK(!job.ok() && job.error().json);
    FUZZ_CHECK(job.error().json->kind == corvane::JsonError::Kind::data);
    FUZZ_CHECK(job.error().json->message == request.error());
    return 0;
  }
  // Past the reading, a refusal is a text of its own.
  const auto refused = [&job](std::string_view why) {
    FUZZ_CHECK(!job.ok() && !job.error().json);
    FUZZ_CHECK(job.error().refusal == why);
  };
  if (auto why = corvane::copies_refusal(request->copies, 0)) {
    refused(*why);
    return 0;
  }
  const auto payload = corvane::decode_base64(request->data_base64);
  if (!payload) {
    refused(payload.error());
    return 0;
  }
  if (auto why = corvane::copies_refusal(request->copies, payload->size())) {
    refused(*why);
    return 0;
  }
  const auto format = corvane::normalize_format(request->format);
  if (!format) {
    refused(format.error());
    return 0;
  }
  FUZZ_CHECK(job.ok());
  FUZZ_CHECK(job->printer == request->printer);
  FUZZ_CHECK(job->format == *format);
  FUZZ_CHECK(job->data == *payload);
  FUZZ_CHECK(job->copies == request->copies);
  return 0;
}
