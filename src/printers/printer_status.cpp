// Printer status on the runtime: answers kept for every caller a short while, one query in flight
// per printer, queries in a lane of their own so that they never take a printing thread.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/blocking.hpp"
#include "printers/printers.hpp"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;
using Query = SharedBlockingRun<result<LabelAnswer>>;

bool same_address(const NetworkAddress& a, const NetworkAddress& b) { return a.host == b.host && a.port == b.port; }

// Everything kept per printer; only printers that discovery lists are kept.
class StatusStore {
 public:
  std::optional<PrinterStatus> fresh(const std::string& name, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = printers_.find(name);
    if (it == printers_.end() || !it->second.status || now - it->second.when >= PRINTER_STATUS_KEEP) return std::nullopt;
    return it->second.status;
  }

  int known_dpi(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = printers_.find(name);
    return it == printers_.end() ? 0 : it->second.dpi;
  }

  void keep(const std::string& name, const PrinterStatus& status, Clock::time_point when) {
    std::lock_guard lock(mutex_);
    auto& entry = printers_[name];
    entry.status = status;
    entry.when = when;
    if (status.dpi != 0) entry.dpi = status.dpi;
  }

  // The printer's one query, made anew when its address has changed.
  std::shared_ptr<Query> query(const std::string& name, const NetworkAddress& address) {
    std::lock_guard lock(mutex_);
    auto& entry = printers_[name];
    if (!entry.query || !same_address(entry.address, address)) {
      entry.address = address;
      entry.query = std::make_shared<Query>(BlockingLane::label_status, [address] { return ask_label_printer(address); });
    }
    return entry.query;
  }

  void keep_only(const std::vector<PrinterInfo>& printers) {
    std::lock_guard lock(mutex_);
    std::erase_if(printers_, [&](const auto& entry) {
      return std::none_of(printers.begin(), printers.end(), [&](const PrinterInfo& p) { return p.name == entry.first; });
    });
  }

 private:
  struct Entry {
    std::optional<PrinterStatus> status;
    Clock::time_point when;
    int dpi = 0;
    NetworkAddress address;
    std::shared_ptr<Query> query;  // shared with its callers, so it outlives a forgotten entry
  };
  std::mutex mutex_;
  std::map<std::string, Entry> printers_;
};

StatusStore& store() {
  static auto* kept = new StatusStore();  // never destroyed: queries may still end at exit
  return *kept;
}

// The port's kind for messages: the device URI's scheme, else the port's name, else the connection.
std::string port_kind(const PrinterInfo& printer) {
  if (auto scheme = device_uri_scheme(printer.port); !scheme.empty()) return scheme;
  return printer.port.empty() ? printer.connection : printer.port;
}

boost::asio::awaitable<PrinterStatus> ask(const PrinterInfo& printer) {
  PrinterStatus status;
  status.printer = printer.name;
  if (printer.printing) {
    status.message = "the printer is busy printing";
    co_return status;
  }
  auto address = co_await network_address_of(printer);
  if (!address) {
    status.message = address.error();
    co_return status;
  }
  if (!*address) {
    if (printer.spooler_conditions) {
      status.reachable = true;
      status.conditions = *printer.spooler_conditions;
      status.message = conditions_message(status.conditions);
    } else {
      status.message = "this printer's port cannot answer (" + port_kind(printer) + ")";
    }
    co_return status;
  }
  auto query = store().query(printer.name, **address);
  auto asked = co_await query->run();
  if (!asked) {
    status.message = asked.error();
  } else if (!*asked) {
    status.message = asked->error();
  } else {
    const LabelAnswer& answer = **asked;
    status.reachable = true;
    status.conditions = answer.conditions;
    status.dpi = answer.dpi;
    status.model = answer.model;
    status.message = conditions_message(answer.conditions);
  }
  co_return status;
}

}  // namespace

boost::asio::awaitable<result<std::optional<PrinterStatus>>> printer_status(std::string name) {
  if (auto kept = store().fresh(name, Clock::now())) co_return kept;
  auto listed = co_await list_printers();
  if (!listed) co_return fail(listed.error());
  const auto found = std::find_if(listed->begin(), listed->end(), [&](const PrinterInfo& p) { return p.name == name; });
  if (found == listed->end()) co_return std::optional<PrinterStatus>();
  store().keep_only(*listed);
  // Callers that waited for discovery together find the answer the first of them got.
  if (auto kept = store().fresh(name, Clock::now())) co_return kept;
  const PrinterInfo printer = *found;
  auto status = co_await ask(printer);
  store().keep(name, status, Clock::now());
  co_return std::optional<PrinterStatus>(std::move(status));
}

boost::asio::awaitable<int> reported_dpi(std::string name) {
  auto asking = printer_status(name);  // named: CO_AWAIT_TEMPORARIES
  auto status = co_await std::move(asking);
  if (status && *status && (*status)->dpi != 0) co_return (*status)->dpi;
  // Busy printing or not answering now: what it said last.
  co_return store().known_dpi(name);
}

}  // namespace corvane
