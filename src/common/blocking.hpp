#pragma once
// The blocking pool: threads for work that blocks (spooler, child processes, files, HTTP client).
// Work runs in one of the pool's lanes, each with a fixed ceiling of threads of its own: work beyond
// a lane's ceiling waits in that lane's queue, so work stuck in one lane (a printer that never answers,
// a service that holds its answers) never takes the threads another lane needs. A thread leaves the
// pool after it has been idle for a while. `co_await run_blocking(lane, fn)` runs fn there and resumes
// on the awaiting coroutine's executor with its result, so no runtime thread ever blocks.
//
// Work that only reads (`run_blocking_read_only`, `SharedBlockingRun`) is dropped before it starts
// when the awaiting coroutine is cancelled: the transports cancel the handling of a request whose
// client has gone. Other work, once queued, runs to its end whatever happens to its client.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace corvane {

// CO_AWAIT_TEMPORARIES: g++ 12 may destroy a temporary made inside a co_await expression twice (a
// lambda with captures that need destroying, or the awaitable a call returns). Such values are named
// before the co_await instead: `auto work = [...] {...}; auto run = run_blocking(std::move(work));
// auto done = co_await std::move(run);`. The places that do it say "Named: CO_AWAIT_TEMPORARIES".

enum class BlockingLane : std::uint8_t {
  printing,     // spooler calls
  service,      // the agent's own exchanges with the hosted service: heartbeats, polls, reports, certificate
  pairing,      // pairing calls, which local clients ask for at will
  local_reads,  // printer discovery, waiting-job counts, job states, files
  parsing,      // reading large print bodies and payloads: CPU work only, never a wait on anything outside
  rendering,    // documents made into label commands (the renderer runs under it, for up to its time limit)
  label_status,  // asking network label printers for their status
};
inline constexpr std::size_t BLOCKING_LANES = 7;

// The most threads each lane runs at once. Prints wait on the spooler, for as long as it takes to
// answer or to time out. The service lane holds the heartbeat loop, the command loop and the one
// heartbeat that a pairing starts, each one exchange at a time. Pairing calls get a lane of their own,
// as clients can start any number of them. Discovery and counts run once for all their callers.
inline constexpr std::size_t PRINTING_LANE_CEILING = 8;
inline constexpr std::size_t SERVICE_LANE_CEILING = 3;
inline constexpr std::size_t PAIRING_LANE_CEILING = 2;
inline constexpr std::size_t LOCAL_READS_LANE_CEILING = 3;
// Parsing has a lane of its own, so a scheduler that hangs the local reads never holds it; as it only
// computes, more threads than cores would gain nothing.
inline constexpr std::size_t PARSING_LANE_CEILING = 2;
// Rendering takes a core and up to the renderer's memory limit per document: two at once at most, and
// raw prints and the API never wait behind them.
inline constexpr std::size_t RENDERING_LANE_CEILING = 2;
// Printers asked for their status at once; each query is bounded in time (printers/printers.hpp).
inline constexpr std::size_t LABEL_STATUS_LANE_CEILING = 4;
inline constexpr std::array<std::size_t, BLOCKING_LANES> BLOCKING_LANE_CEILINGS = {
    PRINTING_LANE_CEILING, SERVICE_LANE_CEILING,   PAIRING_LANE_CEILING,     LOCAL_READS_LANE_CEILING,
    PARSING_LANE_CEILING,  RENDERING_LANE_CEILING, LABEL_STATUS_LANE_CEILING};

// The most threads that work of one group (the prints to one printer) takes at once in its lane: a
// printer that never answers holds no more, and the prints to the others go on.
inline constexpr std::size_t BLOCKING_GROUP_CEILING = 4;

// The most threads the pool runs at once: the lanes' ceilings together.
inline constexpr std::size_t BLOCKING_POOL_CEILING = PRINTING_LANE_CEILING + SERVICE_LANE_CEILING +
                                                    PAIRING_LANE_CEILING + LOCAL_READS_LANE_CEILING +
                                                    PARSING_LANE_CEILING + RENDERING_LANE_CEILING +
                                                    LABEL_STATUS_LANE_CEILING;

// The error text of read-only work dropped because its client had gone.
inline constexpr std::string_view CLIENT_GONE = "the client has gone";

namespace detail {
// Work queued on the pool with the coroutines that wait for its end. Internal to the pool.
class BlockingJob;
std::shared_ptr<BlockingJob> make_blocking_job(BlockingLane lane, std::string group, std::function<void()> work,
                                               bool read_only);
// Waits for the job's end, queuing it on the first wait. Gives nothing when the work ran; otherwise
// why it did not (no thread could be started; CLIENT_GONE when read-only work was dropped).
boost::asio::awaitable<std::optional<std::string>> await_blocking_job(std::shared_ptr<BlockingJob> job);
boost::asio::awaitable<bool> awaiting_coroutine_cancelled();

template <class F, class R>
boost::asio::awaitable<result<R>> run_blocking(BlockingLane lane, std::string group, F fn, bool read_only) {
  static_assert(!std::is_void_v<R>, "run_blocking needs work that gives a value");
  std::optional<R> out;
  // The job may outlive this frame only if it was dropped, and then fn never runs.
  auto job = make_blocking_job(lane, std::move(group), [&] { out.emplace(fn()); }, read_only);
  auto waiting = await_blocking_job(std::move(job));  // named: see CO_AWAIT_TEMPORARIES above
  auto why = co_await std::move(waiting);
  if (why) co_return fail(std::move(*why));
  co_return std::move(*out);
}
}  // namespace detail

// The result holds fn's value, or the description of why the worker ended without one.
// An exception escaping fn is a broken invariant and ends the process.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<result<R>> run_blocking(BlockingLane lane, F fn) {
  return detail::run_blocking<F, R>(lane, std::string(), std::move(fn), false);
}

// As run_blocking, in a group of the lane: of the work of one group, at most BLOCKING_GROUP_CEILING
// run at once, and the rest waits without taking a place in the lane's queue.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<result<R>> run_blocking_in_group(BlockingLane lane, std::string group, F fn) {
  return detail::run_blocking<F, R>(lane, std::move(group), std::move(fn), false);
}

// As run_blocking, for work without effects: dropped (CLIENT_GONE) if the awaiting coroutine is
// cancelled before the work has started.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<result<R>> run_blocking_read_only(BlockingLane lane, F fn) {
  return detail::run_blocking<F, R>(lane, std::string(), std::move(fn), true);
}

// Read-only work whose concurrent callers share one run and its result: a call while a run is
// queued or under way waits for that run. The run is dropped before it starts when every caller
// waiting for it has been cancelled. Thread-safe; must outlive its calls.
template <class R>
class SharedBlockingRun {
 public:
  SharedBlockingRun(BlockingLane lane, std::function<R()> fn) : state_(std::make_shared<State>(lane, std::move(fn))) {}

  boost::asio::awaitable<result<R>> run() {
    for (;;) {
      auto flight = state_->join();
      auto waiting = detail::await_blocking_job(flight->job);
      auto why = co_await std::move(waiting);
      if (!why) co_return result<R>(*flight->value);
      // Joined a run that its earlier callers had just abandoned: start a fresh one.
      const bool gone = co_await detail::awaiting_coroutine_cancelled();
      state_->forget(flight);
      if (*why != CLIENT_GONE || gone) co_return fail(std::move(*why));
    }
  }

 private:
  struct Flight {
    std::shared_ptr<detail::BlockingJob> job;
    std::optional<R> value;
  };
  struct State : std::enable_shared_from_this<State> {
    State(BlockingLane l, std::function<R()> f) : lane(l), fn(std::move(f)) {}
    std::shared_ptr<Flight> join() {
      std::lock_guard lock(mutex);
      if (!current) {
        auto flight = std::make_shared<Flight>();
        // The flight stays the shared one until its work is done; later callers start another.
        flight->job = detail::make_blocking_job(
            lane, std::string(), [self = this->shared_from_this(), raw = flight.get()] {
              raw->value.emplace(self->fn());
              std::lock_guard done(self->mutex);
              if (self->current.get() == raw) self->current.reset();
            },
            true);
        current = std::move(flight);
      }
      return current;
    }
    void forget(const std::shared_ptr<Flight>& flight) {
      std::lock_guard lock(mutex);
      if (current == flight) current.reset();
    }
    BlockingLane lane;
    std::function<R()> fn;
    std::mutex mutex;
    std::shared_ptr<Flight> current;
  };
  std::shared_ptr<State> state_;
};

// For the owner of a runtime. Blocking work may outlast the runtime that started it. Threads of a
// runtime enter its gate; work started from them hands its result back only while the gate is open,
// and the owner closes the gate before destroying the runtime. The result of work that ends later is
// dropped without running or destroying the waiting coroutine, whose runtime is gone.
class RuntimeGate;
std::shared_ptr<RuntimeGate> make_runtime_gate();
void enter_runtime_gate(std::shared_ptr<RuntimeGate> gate);
void close_runtime_gate(RuntimeGate& gate);

}  // namespace corvane
