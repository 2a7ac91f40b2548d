// Discovery through CUPS: every queue of the scheduler that CUPS_SERVER or the client configuration
// names, and the count of its jobs not yet completed. Each call opens its own connection and closes
// it before it returns. The requests are made here rather than through libcups's destination and
// job lists, so that their answers are read within the scheduler's answer bounds (ipp_exchange.hpp).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "common/text.hpp"
#include "printers/cups/cups_api.hpp"
#include "printers/cups/ipp_exchange.hpp"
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

// The most lines read of one lpoptions file.
constexpr std::size_t MAX_LPOPTIONS_LINES = 10000;

ConnectingSince& connecting_queues() {
  static auto* queues = new ConnectingSince();  // never destroyed: discovery may run at exit
  return *queues;
}

std::string connection_from_device_uri(std::string_view text) {
  if (text.empty()) return "unknown";
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return "other";
  const std::string scheme = ascii_lower(text.substr(0, colon));
  if (scheme == "usb") return "usb";
  for (std::string_view network : {"socket", "ipp", "ipps", "lpd", "http", "https", "dnssd", "smb"}) {
    if (scheme == network) return "network";
  }
  return "other";
}

// The queue the user has chosen as the default, as libcups's own destinations have it: LPDEST, then
// PRINTER, then the last "Default" line of the user's lpoptions file or else the system's; an
// instance ("queue/instance") makes its queue the default. Empty when there is none.
std::string chosen_default_queue() {
  auto queue_of = [](std::string_view dest) { return std::string(dest.substr(0, dest.find('/'))); };
  if (const char* lpdest = std::getenv("LPDEST"); lpdest != nullptr && *lpdest != '\0') return queue_of(lpdest);
  if (const char* printer = std::getenv("PRINTER"); printer != nullptr && *printer != '\0' &&
                                                      std::string_view(printer) != "lp") {
    return queue_of(printer);
  }
  std::vector<std::string> files;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    files.push_back(std::string(home) + "/.cups/lpoptions");
  }
  const char* root = std::getenv("CUPS_SERVERROOT");
  files.push_back(std::string(root != nullptr && *root != '\0' ? root : "/etc/cups") + "/lpoptions");
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    std::string chosen;
    // A line is read only up to its first few words; the options after them are not needed here.
    for (std::size_t lines = 0; lines < MAX_LPOPTIONS_LINES && std::getline(in, line); ++lines) {
      std::istringstream words(line);
      std::string keyword;
      std::string dest;
      if (words >> keyword >> dest && ascii_lower(keyword) == "default") chosen = queue_of(dest);
    }
    if (!chosen.empty()) return chosen;
  }
  return {};
}

// Every queue of the scheduler (CUPS-Get-Printers), read within the scheduler's answer bounds.
result<std::vector<PrinterInfo>> list_cups_printers() {
  auto http = connect_to_scheduler();
  if (!http) return fail(http.error());

  static constexpr const char* ATTRIBUTES[] = {"printer-name", "printer-state", "printer-state-reasons",
                                               "device-uri", "printer-type"};
  Ipp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(ATTRIBUTES)), nullptr, ATTRIBUTES);
  IppMessage listed;
  const Answer got = exchange(http->get(), "/", request, {},
                              {"printer-name", "printer-state", "printer-state-reasons", "device-uri", "printer-type"},
                              &listed);
  std::vector<PrinterInfo> printers;
  // A healthy scheduler without queues answers "not found".
  if (got.http == HTTP_STATUS_OK && got.status == IPP_STATUS_ERROR_NOT_FOUND) return printers;
  if (!got.ok()) return fail("cannot list the queues of the print server " + cups_server_text() + ": " + got.text);

  std::string default_queue = chosen_default_queue();
  const auto now = std::chrono::steady_clock::now();
  for (const auto& group : listed.groups) {
    if (group.tag != IPP_TAG_PRINTER_GROUP) continue;
    const IppAttribute* name = group.find("printer-name");
    if (name == nullptr || name->text().empty()) continue;
    PrinterInfo printer;
    printer.name = name->text();
    const IppAttribute* state = group.find("printer-state");
    std::string reason_list;
    if (const IppAttribute* reasons = group.find("printer-state-reasons")) {
      for (std::size_t i = 0; i < reasons->values.size(); ++i) {
        if (i > 0) reason_list += ',';
        reason_list += reasons->text(i);
      }
    }
    const auto connecting_for =
        connecting_queues().connecting_for(printer.name, cups_reasons_connecting(reason_list), now);
    const std::string state_text = state != nullptr ? std::to_string(state->integer()) : "";
    printer.state = cups_queue_state(state_text, reason_list, connecting_for);
    const IppAttribute* device = group.find("device-uri");
    const std::string device_uri = device != nullptr ? device->text() : "";
    printer.connection = connection_from_device_uri(device_uri);
    printer.port = device_uri;
    printer.spooler_conditions = cups_reasons_conditions(state_text, reason_list);
    // A queue that is printing holds its device; asking the printer then would hold up the print.
    printer.printing = state_text == "4";
    const IppAttribute* type = group.find("printer-type");
    printer.is_default = default_queue.empty() ? type != nullptr && (type->integer() & CUPS_PRINTER_DEFAULT) != 0
                                               : printer.name == default_queue;
    printer.is_label_printer = is_label_printer_name(printer.name);
    printers.push_back(std::move(printer));
  }
  std::sort(printers.begin(), printers.end(),
            [](const PrinterInfo& a, const PrinterInfo& b) { return ascii_lower(a.name) < ascii_lower(b.name); });
  connecting_queues().keep_only(printers);
  return printers;
}

// The jobs not yet completed on every queue (one Get-Jobs), or 0 when the scheduler cannot be asked.
std::uint32_t count_active_jobs() {
  auto http = connect_to_scheduler();
  if (!http) return 0;
  Ipp request = new_request(IPP_OP_GET_JOBS, "ipp://localhost/");
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-id");
  IppMessage listed;
  const Answer got = exchange(http->get(), "/", request, {}, {}, &listed);
  if (!got.ok()) return 0;
  return static_cast<std::uint32_t>(std::count_if(listed.groups.begin(), listed.groups.end(),
                                                  [](const IppGroup& g) { return g.tag == IPP_TAG_JOB_GROUP; }));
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
