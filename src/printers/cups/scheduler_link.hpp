#pragma once
// Connections to the scheduler for prints and queries: kept idle between them (IdlePool), so that a
// print usually connects to nothing, and made afresh when a kept one turns out closed.
#include <cups/cups.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "printers/cups/cups_api.hpp"
#include "printers/cups/ipp_exchange.hpp"

namespace corvane {

// Where requests about one queue go: its resource and URI on the scheduler libcups would reach now.
struct QueueAddress {
  std::string printer;
  std::string resource;
  std::string uri;
  std::string server;  // the scheduler and encryption, which kept connections must match
};
QueueAddress address_queue(const std::string& printer);

// One connection for one print or one query, on one thread.
class SchedulerLink {
 public:
  explicit SchedulerLink(std::string server) : server_(std::move(server)) {}
  ~SchedulerLink() { release(); }
  SchedulerLink(const SchedulerLink&) = delete;
  SchedulerLink& operator=(const SchedulerLink&) = delete;

  // A kept connection to the server that the scheduler has not closed meanwhile, or a new one;
  // otherwise why there is none.
  std::optional<std::string> acquire();
  // A new connection, whatever is kept.
  std::optional<std::string> connect_new();
  // Whether the connection in hand was kept from an earlier print or query.
  bool reused() const { return reused_; }

  http_t* get() const { return http_.get(); }
  bool connected() const { return http_ != nullptr; }
  bool reusable() const { return reusable_; }
  void set_reusable(bool reusable) { reusable_ = reusable; }
  // Closes the connection in hand.
  void drop();
  // The connection goes back to the pool when nothing is left half-said on it, and is closed otherwise.
  void release();

  // A request without data to `resource`, sent again once on a new connection when a kept one turns
  // out closed (nothing came back on it, before its time ran out); the answer's attributes named in `keep` go to `message` when given.
  Answer ask(const std::string& resource, const Ipp& request, std::initializer_list<std::string_view> keep = {},
             IppMessage* message = nullptr);

 private:
  std::string server_;
  CupsConnection http_;
  bool reused_ = false;
  bool reusable_ = false;
};

}  // namespace corvane
