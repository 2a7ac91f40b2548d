#pragma once
// The blocking pool: threads for work that blocks (spooler, child processes, files, HTTP client).
// It has a fixed ceiling of threads: work beyond it waits in a queue. A thread leaves the pool after
// it has been idle for a while. `co_await run_blocking(fn)` runs fn there and resumes on the awaiting
// coroutine's executor with its result, so no runtime thread ever blocks.
//
// Work that only reads (`run_blocking_read_only`, `SharedBlockingRun`) is dropped before it starts
// when the awaiting coroutine is cancelled: the transports cancel the handling of a request whose
// client has gone. Other work, once queued, runs to its end whatever happens to its client.
#include <boost/asio/awaitable.hpp>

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

// The most threads the pool runs at once.
inline constexpr std::size_t BLOCKING_POOL_CEILING = 16;

// The error text of read-only work dropped because its client had gone.
inline constexpr std::string_view CLIENT_GONE = "the client has gone";

namespace detail {
// Work queued on the pool with the coroutines that wait for its end. Internal to the pool.
class BlockingJob;
std::shared_ptr<BlockingJob> make_blocking_job(std::function<void()> work, bool read_only);
// Waits for the job's end, queuing it on the first wait. Gives nothing when the work ran; otherwise
// why it did not (no thread could be started; CLIENT_GONE when read-only work was dropped).
boost::asio::awaitable<std::optional<std::string>> await_blocking_job(std::shared_ptr<BlockingJob> job);
boost::asio::awaitable<bool> awaiting_coroutine_cancelled();

template <class F, class R>
boost::asio::awaitable<result<R>> run_blocking(F fn, bool read_only) {
  static_assert(!std::is_void_v<R>, "run_blocking needs work that gives a value");
  std::optional<R> out;
  // The job may outlive this frame only if it was dropped, and then fn never runs.
  auto job = make_blocking_job([&] { out.emplace(fn()); }, read_only);
  auto waiting = await_blocking_job(std::move(job));  // named: see CO_AWAIT_TEMPORARIES above
  auto why = co_await std::move(waiting);
  if (why) co_return fail(std::move(*why));
  co_return std::move(*out);
}
}  // namespace detail

// The result holds fn's value, or the description of why the worker ended without one.
// An exception escaping fn is a broken invariant and ends the process.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<result<R>> run_blocking(F fn) {
  return detail::run_blocking<F, R>(std::move(fn), false);
}

// As run_blocking, for work without effects: dropped (CLIENT_GONE) if the awaiting coroutine is
// cancelled before the work has started.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<result<R>> run_blocking_read_only(F fn) {
  return detail::run_blocking<F, R>(std::move(fn), true);
}

// Read-only work whose concurrent callers share one run and its result: a call while a run is
// queued or under way waits for that run. The run is dropped before it starts when every caller
// waiting for it has been cancelled. Thread-safe; must outlive its calls.
template <class R>
class SharedBlockingRun {
 public:
  explicit SharedBlockingRun(std::function<R()> fn) : state_(std::make_shared<State>(std::move(fn))) {}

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
    explicit State(std::function<R()> f) : fn(std::move(f)) {}
    std::shared_ptr<Flight> join() {
      std::lock_guard lock(mutex);
      if (!current) {
        auto flight = std::make_shared<Flight>();
        // The flight stays the shared one until its work is done; later callers start another.
        flight->job = detail::make_blocking_job(
            [self = this->shared_from_this(), raw = flight.get()] {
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
    std::function<R()> fn;
    std::mutex mutex;
    std::shared_ptr<Flight> current;
  };
  std::shared_ptr<State> state_;
};

// Threads currently in the pool, busy or idle (for tests and benchmarks).
std::size_t blocking_pool_threads();

// For the owner of a runtime. Blocking work may outlast the runtime that started it. Threads of a
// runtime enter its gate; work started from them hands its result back only while the gate is open,
// and the owner closes the gate before destroying the runtime. The result of work that ends later is
// dropped without running or destroying the waiting coroutine, whose runtime is gone.
class RuntimeGate;
std::shared_ptr<RuntimeGate> make_runtime_gate();
void enter_runtime_gate(std::shared_ptr<RuntimeGate> gate);
void close_runtime_gate(RuntimeGate& gate);

}  // namespace corvane
