#include "printers/cups/scheduler_link.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "printers/cups/idle_pool.hpp"

namespace corvane {
namespace {

// Enough for the prints that run at once in a burst; the blocking pool's ceiling bounds the rest.
constexpr std::size_t IDLE_CONNECTIONS = 4;
// Well under the scheduler's own idle timeout and any middlebox's on the way to a remote one.
constexpr auto MAX_IDLE = std::chrono::seconds(30);

IdlePool<CupsConnection>& idle_connections() {
  // Never destroyed: a print may still be under way on the blocking pool at exit.
  static auto* pool = new IdlePool<CupsConnection>(IDLE_CONNECTIONS, MAX_IDLE);
  return *pool;
}

// The scheduler libcups would reach now, read afresh: CUPS_SERVER may have changed since the last print.
std::string current_server() {
  cupsSetServer(nullptr);
  return cups_server_text() + " encryption " + std::to_string(static_cast<int>(cupsEncryption()));
}

// A kept connection that the scheduler has not closed meanwhile (a restart, its idle timeout):
// nothing waiting to be read and not at its end.
bool still_open(http_t* http) {
  char byte = 0;
  const ssize_t n = ::recv(httpGetFd(http), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

QueueAddress address_queue(const std::string& printer) {
  QueueAddress queue;
  queue.printer = printer;
  queue.resource = "/printers/" + printer;
  char uri[HTTP_MAX_URI];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(),
                  queue.resource.c_str());
  queue.uri = uri;
  queue.server = current_server();
  return queue;
}

std::optional<std::string> SchedulerLink::acquire() {
  release();
  while (auto kept = idle_connections().take(server_)) {
    if (still_open(kept->get())) {
      http_ = std::move(*kept);
      reused_ = true;
      reusable_ = false;
      return std::nullopt;
    }
  }
  return connect_new();
}

std::optional<std::string> SchedulerLink::connect_new() {
  http_.reset();
  reused_ = false;
  reusable_ = false;
  auto http = connect_to_scheduler();
  if (!http) return http.error();
  http_ = std::move(http).value();
  return std::nullopt;
}

void SchedulerLink::drop() {
  http_.reset();
  reusable_ = false;
}

void SchedulerLink::release() {
  if (http_ && reusable_) idle_connections().give_back(server_, std::move(http_));
  drop();
}

Answer SchedulerLink::ask(const std::string& resource, const Ipp& request, std::initializer_list<std::string_view> keep,
                          IppMessage* message) {
  Answer got;
  for (int attempt = 0;; ++attempt) {
    if (auto why = acquire()) {
      got.text = std::move(*why);
      return got;
    }
    got = exchange(http_.get(), resource, request, {}, keep, message);
    // Only a kept connection that gave nothing back may have been closed before the request reached
    // the scheduler; one that went silent, or whose answer broke a bound, is not asked again.
    if (got.http != HTTP_STATUS_ERROR || got.heard || httpError(http_.get()) == ETIMEDOUT || !reused_ || attempt > 0) {
      break;
    }
    drop();
  }
  reusable_ = got.reusable;
  return got;
}

}  // namespace corvane
