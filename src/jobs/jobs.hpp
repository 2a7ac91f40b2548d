#pragma once
// Print jobs: the local print request, its payload and format rules, and the job history.
#include <cstdint>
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
};

// Reads a PrintRequest from a parsed body. The error is the data error text (missing, mistyped or
// null members), which the endpoint answers with 422.
result<PrintRequest> read_print_request(const json& body);

// A decoded job. `data` holds raw bytes; `format` is "raw" or "document".
struct PrintJob {
  std::string printer;
  std::string format;
  std::string data;
  std::uint32_t copies = 1;
};

// Strict standard Base64; the error is "invalid base64: " and the decoder's message.
result<std::string> decode_base64(std::string_view text);
// "raw" or "document", or "unknown format '<lower-cased text>'".
result<std::string> normalize_format(std::string_view format);

// One printed job as lists and reports show it.
struct JobSummary {
  std::uint64_t ts_ms = 0;
  std::string id;
  std::string printer;
  std::string format;
  std::uint32_t copies = 0;
  bool can_reprint = false;
};

// What a reprint needs: copies of the newest reprintable record's fields.
struct ReprintableJob {
  std::string printer;
  std::string format;
  std::string data;
  std::uint32_t copies = 0;
};

// The history of printed jobs: newest first, at most 40 records, payloads kept for the newest 15.
// Thread-safe: every operation holds one lock for its whole duration and hands out copies.
class JobHistory {
 public:
  static constexpr std::size_t MAX_RECORDS = 40;
  static constexpr std::size_t MAX_PAYLOADS = 15;

  void record(std::string id, std::string printer, std::uint32_t copies, std::string format, std::string data);
  std::vector<JobSummary> list() const;
  std::optional<ReprintableJob> find_reprintable(std::string_view id) const;

  // The one process-wide history.
  static JobHistory& global();

 private:
  struct Impl;
  mutable std::mutex* unused_ = nullptr;  // replaced by the implementation
};

// The process-wide history's operations.
void record_job(std::string id, std::string printer, std::uint32_t copies, std::string format, std::string data);
std::vector<JobSummary> list_jobs();
std::optional<ReprintableJob> find_reprintable(std::string_view id);

// The JSON form of a job: {"can_reprint","copies","format","id","printer","ts_ms"}.
json job_json(const JobSummary& job);
json jobs_json(const std::vector<JobSummary>& jobs);

}  // namespace corvane
