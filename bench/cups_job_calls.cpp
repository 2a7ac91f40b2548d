// Per-print time of the CUPS spooler's own Create-Job and Send-Document requests on a kept
// connection (print_raw through the system spooler, as the agent prints) against libcups's job calls
// (cupsCreateJob, cupsStartDocument, cupsWriteRequestData, cupsFinishDocument) on one kept http_t,
// alternating print by print. Built and run by bench/cups_job_calls.sh.
//   cups_job_calls QUEUE PRINTS [BYTES]      against the scheduler CUPS_SERVER names
//   cups_job_calls QUEUE once own|libcups    one print of that way, for counting its requests
// Prints, for each way, the median and 90th percentile of a whole print, and for libcups's calls the
// median of each call; then one line "jobs FIRST LAST" with the range of job ids made.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "printers/cups/cups_api.hpp"
#include "printers/printers.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

struct LibcupsTimes {
  double create = 0, start = 0, write = 0, finish = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cups_job_calls: %s\n", what.c_str());
  std::exit(1);
}

int libcups_print(http_t* http, const char* queue, const std::string& data, LibcupsTimes& t) {
  auto at = Clock::now();
  const int job = cupsCreateJob(http, queue, "Corvane Label", 0, nullptr);
  if (job <= 0) die(std::string("cupsCreateJob: ") + cupsLastErrorString());
  t.create = ms_since(at);
  at = Clock::now();
  if (cupsStartDocument(http, queue, job, "Corvane Label", CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
    die(std::string("cupsStartDocument: ") + cupsLastErrorString());
  }
  t.start = ms_since(at);
  at = Clock::now();
  if (cupsWriteRequestData(http, data.data(), data.size()) != HTTP_STATUS_CONTINUE) {
    die(std::string("cupsWriteRequestData: ") + cupsLastErrorString());
  }
  t.write = ms_since(at);
  at = Clock::now();
  if (cupsFinishDocument(http, queue) > IPP_STATUS_OK_CONFLICTING) {
    die(std::string("cupsFinishDocument: ") + cupsLastErrorString());
  }
  t.finish = ms_since(at);
  return job;
}

int own_print(const char* queue, const std::string& data) {
  auto spooler = make_system_spooler();
  auto printed = print_raw(*spooler, queue, data, 1);
  if (!printed) die("print_raw: " + printed.error());
  return static_cast<int>(spooler_job_number(*printed, queue));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cups_job_calls QUEUE PRINTS [BYTES]\n");
    return 2;
  }
  const char* queue = argv[1];
  if (std::string(argv[2]) == "once" && argc == 4) {
    const std::string data = "^XA^XZ\n";
    if (std::string(argv[3]) == "own") return own_print(queue, data) > 0 ? 0 : 1;
    auto connected = connect_to_scheduler();
    if (!connected) die(connected.error());
    LibcupsTimes t;
    return libcups_print(connected->get(), queue, data, t) > 0 ? 0 : 1;
  }
  const int prints = std::atoi(argv[2]);
  const std::size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 80;
  std::string data = "^XA^FO50,50^A0N,40,40^FDCorvane bench^FS^XZ\n";
  while (data.size() < bytes) data += data;
  data.resize(bytes);

  auto connected = connect_to_scheduler();
  if (!connected) die(connected.error());
  CupsConnection http = std::move(connected).value();

  LibcupsTimes t;
  int first = 0, last = 0;
  for (int i = 0; i < 3; ++i) {  // warm-up: the connections, the scheduler's caches
    first = first ? first : own_print(queue, data);
    libcups_print(http.get(), queue, data, t);
  }
  std::vector<double> own, lib, create, start, write, finish;
  for (int i = 0; i < prints; ++i) {
    auto at = Clock::now();
    own_print(queue, data);
    own.push_back(ms_since(at));
    at = Clock::now();
    last = libcups_print(http.get(), queue, data, t);
    lib.push_back(ms_since(at));
    create.push_back(t.create);
    start.push_back(t.start);
    write.push_back(t.write);
    finish.push_back(t.finish);
  }
  std::printf("own requests, kept connection: median %.2f ms, p90 %.2f ms\n", percentile(own, 0.5),
              percentile(own, 0.9));
  std::printf("libcups job calls, kept http_t: median %.2f ms, p90 %.2f ms\n", percentile(lib, 0.5),
              percentile(lib, 0.9));
  std::printf("  cupsCreateJob %.2f ms, cupsStartDocument %.2f ms, cupsWriteRequestData %.2f ms, "
              "cupsFinishDocument %.2f ms (medians)\n",
              percentile(create, 0.5), percentile(start, 0.5), percentile(write, 0.5), percentile(finish, 0.5));
  std::printf("jobs %d %d\n", first, last);
  return 0;
}
