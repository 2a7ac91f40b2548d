#include "main/client_bounds.hpp"
#include "main/client_bounds_test_hooks.hpp"
#include "main/platform.hpp"

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

namespace corvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct ClientWatch::State {
  State(asio::any_io_executor ex, std::function<void()> close_fn) : timer(ex), close(std::move(close_fn)) {}
  asio::steady_timer timer;
  std::function<void()> close;
  Clock::time_point deadline = Clock::time_point::max();
  bool waiting = false;  // a wait on the timer is pending
  bool alive = true;     // the connection is still there (touched only on its executor)
  // Written only on the connection's executor, without the lock (twice per request); the table reads
  // it under its mutex and the connection checks it again before an eviction takes effect.
  std::atomic<bool> idle{false};
  // Guarded by the table's mutex.
  bool listed = false;
  std::list<std::shared_ptr<State>>::iterator at;
};

namespace {

ClientLimits limits;

struct ConnectionTable {
  std::mutex mutex;
  std::list<std::shared_ptr<ClientWatch::State>> open;  // oldest first
};

ConnectionTable& table() {
  static auto* t = new ConnectionTable;  // connections may end after static destruction began
  return *t;
}

void end_connection(const std::shared_ptr<ClientWatch::State>& st) {
  if (!st->alive) return;
  st->alive = false;
  auto close = std::move(st->close);
  close();
}

// Makes the pending wait end at the deadline; a later deadline is found when the earlier wait ends.
void arm(const std::shared_ptr<ClientWatch::State>& st) {
  st->waiting = true;
  st->timer.expires_at(st->deadline);
  st->timer.async_wait([st](boost::system::error_code) {
    st->waiting = false;
    if (!st->alive || st->deadline == Clock::time_point::max()) return;
    if (Clock::now() >= st->deadline) {
      end_connection(st);
      return;
    }
    arm(st);
  });
}

void set_idle(ClientWatch::State& st, bool idle) {
  if (st.idle.load(std::memory_order_relaxed) != idle) st.idle.store(idle);
}

// Bytes claimed by all BodyClaims together.
std::atomic<std::size_t> body_budget_used{0};

}  // namespace

BodyClaim& BodyClaim::operator=(BodyClaim&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyClaim::grow_to(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  const std::size_t more = bytes - bytes_;
  std::size_t used = body_budget_used.load(std::memory_order_relaxed);
  do {
    if (used > BODY_BUDGET_BYTES || more > BODY_BUDGET_BYTES - used) return false;
  } while (!body_budget_used.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
  bytes_ = bytes;
  return true;
}

void BodyClaim::release() {
  if (bytes_ != 0) body_budget_used.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
}

const ClientLimits& client_limits() { return limits; }
void set_client_limits_for_tests(const ClientLimits& l) { limits = l; }

namespace {

// Takes the connection idle the longest off the table and ends it on its executor. Called with the
// table's mutex held.
bool evict_oldest_idle(ConnectionTable& t) {
  for (auto it = t.open.begin(); it != t.open.end(); ++it) {
    if (!(*it)->idle) continue;
    auto evicted = *it;
    evicted->listed = false;
    t.open.erase(it);
    asio::post(evicted->timer.get_executor(), [evicted] {
      // A request may have come meanwhile: then the connection is served and counted again.
      bool still_idle = false;
      {
        std::lock_guard lock(table().mutex);
        still_idle = evicted->idle;
        if (!still_idle && evicted->alive) {
          evicted->listed = true;
          evicted->at = table().open.insert(table().open.end(), evicted);
        }
      }
      if (still_idle) end_connection(evicted);
    });
    return true;
  }
  return false;
}

}  // namespace

bool close_idle_connection() {
  std::lock_guard lock(table().mutex);
  return evict_oldest_idle(table());
}

ClientWatch::ClientWatch(asio::any_io_executor ex, std::function<void()> close)
    : state_(std::make_shared<State>(ex, std::move(close))) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // At the cap, the connection idle the longest makes room; without one, the new client is turned away.
  if (t.open.size() >= limits.max_connections && !evict_oldest_idle(t)) return;
  state_->listed = true;
  state_->at = t.open.insert(t.open.end(), state_);
}

ClientWatch::~ClientWatch() {
  state_->alive = false;
  state_->deadline = Clock::time_point::max();
  state_->close = nullptr;
  if (state_->waiting) state_->timer.cancel();
  std::lock_guard lock(table().mutex);
  if (state_->listed) table().open.erase(state_->at);
  state_->listed = false;
}

bool ClientWatch::admitted() const {
  std::lock_guard lock(table().mutex);
  return state_->listed;
}

void ClientWatch::waiting_for_client(std::chrono::milliseconds limit, bool idle) {
  set_idle(*state_, idle);
  state_->deadline = Clock::now() + limit;
  if (!state_->waiting)
    arm(state_);
  else if (state_->timer.expiry() > state_->deadline)
    state_->timer.cancel();  // the ended wait arms again for the nearer deadline
}

void ClientWatch::working() {
  set_idle(*state_, false);
  state_->deadline = Clock::time_point::max();
}

struct HangupWatch::State {
  asio::ip::tcp::socket& socket;  // only touched while `active`: the socket outlives the watch
  std::function<void()> gone;
  std::uint64_t request = 0;  // which request a queued start or wait belongs to
  bool active = false;        // a request is being handled
  unsigned waits = 0;         // waits on the socket not yet completed
};

HangupWatch::HangupWatch(asio::ip::tcp::socket& socket, std::function<void()> gone)
    : state_(std::make_shared<State>(State{socket, std::move(gone)})) {}

HangupWatch::~HangupWatch() { state_->active = false; }

void HangupWatch::start() {
  state_->active = true;
  const auto request = ++state_->request;
  // Runs after whatever the handler does before it first yields. A hangup before then is still seen:
  // arming the wait reports a socket that is already readable.
  asio::post(state_->socket.get_executor(), [st = state_, request] {
    if (!st->active || st->request != request) return;
    ++st->waits;
    st->socket.async_wait(asio::socket_base::wait_read, [st, request](boost::system::error_code ec) {
      --st->waits;
      if (ec || !st->active || st->request != request) return;
      if (peer_hung_up(st->socket)) st->gone();
    });
  });
}

void HangupWatch::stop() {
  state_->active = false;
  if (state_->waits == 0) return;
  boost::system::error_code ignored;
  state_->socket.cancel(ignored);
}

}  // namespace corvane
