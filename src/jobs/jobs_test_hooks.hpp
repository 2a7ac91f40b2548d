#pragma once
// The print request's readers on their own, for the tests and the fuzz target, kept out of the
// interface: the endpoint runs read_print_job, which uses the second.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "jobs/jobs.hpp"

namespace corvane {

// Reads a PrintRequest from a parsed body (read with `read_json`, which has already refused a member
// given twice). The error is the data error text read_print_job gives.
result<PrintRequest> read_print_request(const json& body);
// The request as read_print_job reads it, before anything else: straight from the JSON text.
result<PrintRequest, JsonError> parse_print_request(std::string_view body);

}  // namespace corvane
