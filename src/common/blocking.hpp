#pragma once
// The blocking pool: threads for work that blocks (spooler, child processes, files, HTTP client).
// It grows on demand and lets a thread go after it has been idle for a while. `co_await
// run_blocking(fn)` runs fn there and resumes on the awaiting coroutine's executor with its result,
// so no runtime thread ever blocks.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace corvane {

namespace detail {
// Gives nothing when the work ran; otherwise why it could not run.
boost::asio::awaitable<std::optional<std::string>> run_blocking_erased(std::function<void()> work);
}  // namespace detail

// The result holds fn's value, or the description of why the worker ended without one.
// An exception escaping fn is a broken invariant and ends the process.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<result<R>> run_blocking(F fn) {
  static_assert(!std::is_void_v<R>, "run_blocking needs work that gives a value");
  std::optional<R> out;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  std::function<void()> work = [&] { out.emplace(fn()); };
  auto why = co_await detail::run_blocking_erased(std::move(work));
  if (why) co_return fail(std::move(*why));
  co_return std::move(*out);
}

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
