// Discovery through CUPS: every destination of the scheduler that CUPS_SERVER or the client
// configuration names. Each call opens its own connection and closes it before it returns.
#include "printers/cups/cups_api.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "printers/printers.hpp"

namespace corvane {
namespace {

// Since when each queue's device has been connecting-to-device, as discovery saw it; only queues
// connecting at the last listing are kept.
class ConnectingSince {
 public:
  std::chrono::steady_clock::duration connecting_for(const std::string& queue, bool connecting,
                                                     std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!connecting) {
      since_.erase(queue);
      return {};
    }
    return now - since_.try_emplace(queue, now).first->second;
  }
  // Forgets queues that are gone.
  void keep_only(const std::vector<PrinterInfo>& printers) {
    std::lock_guard lock(mutex_);
    std::erase_if(since_, [&](const auto& entry) {
      return std::none_of(printers.begin(), printers.end(), [&](const PrinterInfo& p) { return p.name == entry.first; });
    });
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> since_;
};

ConnectingSince& connecting_queues() {
  static auto* queues = new ConnectingSince();  // never destroyed: discovery may run at exit
  return *queues;
}

std::string connection_from_device_uri(const char* uri) {
  if (uri == nullptr || *uri == '\0') return "unknown";
  std::string_view text(uri);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return "other";
  const std::string scheme = ascii_lower(text.substr(0, colon));
  if (scheme == "usb") return "usb";
  for (std::string_view network : {"socket", "ipp", "ipps", "lpd", "http", "https", "dnssd", "smb"}) {
    if (scheme == network) return "network";
  }
  return "other";
}

result<std::vector<PrinterInfo>> list_cups_printers() {
  auto http = connect_to_scheduler();
  if (!http) return fail(http.error());

  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(http->get(), &dests);
  const ipp_status_t status = cupsLastError();
  std::vector<PrinterInfo> printers;
  if (count <= 0) {
    cupsFreeDests(count, dests);
    // A healthy scheduler without queues answers "not found".
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND) {
      return fail("cannot list the queues of the print server " + cups_server_text() + ": " + cupsLastErrorString());
    }
    return printers;
  }

  // Instances (saved option sets of a queue) are not printers of their own; a default instance
  // makes its queue the default.
  std::string default_queue;
  for (int i = 0; i < count; ++i) {
    if (dests[i].is_default) default_queue = dests[i].name;
  }
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& dest = dests[i];
    if (dest.instance != nullptr) continue;
    PrinterInfo printer;
    printer.name = dest.name;
    const char* state = cupsGetOption("printer-state", dest.num_options, dest.options);
    const char* reasons = cupsGetOption("printer-state-reasons", dest.num_options, dest.options);
    const std::string_view reason_list = reasons != nullptr ? reasons : "";
    const auto connecting_for =
        connecting_queues().connecting_for(printer.name, cups_reasons_connecting(reason_list), now);
    printer.state = cups_queue_state(state != nullptr ? state : "", reason_list, connecting_for);
    const char* device_uri = cupsGetOption("device-uri", dest.num_options, dest.options);
    printer.connection = connection_from_device_uri(device_uri);
    printer.port = device_uri != nullptr ? device_uri : "";
    printer.spooler_conditions = cups_reasons_conditions(state != nullptr ? state : "", reason_list);
    // A queue that is printing holds its device; asking the printer then would hold up the print.
    printer.printing = state != nullptr && std::string_view(state) == "4";
    printer.is_default = printer.name == default_queue;
    printer.is_label_printer = is_label_printer_name(printer.name);
    printers.push_back(std::move(printer));
  }
  cupsFreeDests(count, dests);
  connecting_queues().keep_only(printers);
  return printers;
}

std::uint32_t count_active_jobs() {
  auto http = connect_to_scheduler();
  if (!http) return 0;
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(http->get(), &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
  if (count <= 0) return 0;
  cupsFreeJobs(count, jobs);
  return static_cast<std::uint32_t>(count);
}

}  // namespace

boost::asio::awaitable<result<std::vector<PrinterInfo>>> list_printers() {
  // Concurrent callers share one run. Never destroyed: callers may still wait on the pool at exit.
  static auto* shared = new SharedBlockingRun<result<std::vector<PrinterInfo>>>(BlockingLane::local_reads,
                                                                                [] { return list_cups_printers(); });
  auto listed = co_await shared->run();
  if (!listed) co_return fail(listed.error());
  co_return std::move(listed).value();
}

boost::asio::awaitable<result<std::optional<NetworkAddress>>> network_address_of(const PrinterInfo& printer) {
  co_return socket_uri_address(printer.port);
}

boost::asio::awaitable<std::uint32_t> queued_job_count() {
  static auto* shared =
      new SharedBlockingRun<std::uint32_t>(BlockingLane::local_reads, [] { return count_active_jobs(); });
  auto counted = co_await shared->run();
  co_return counted ? *counted : 0u;
}

}  // namespace corvane
