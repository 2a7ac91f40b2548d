#include "common/blocking.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fatal.hpp"

namespace corvane {

class RuntimeGate {
 public:
  std::mutex mutex;
  bool open = true;
};

namespace detail {

// One coroutine waiting for a job; `finish` hands it the outcome, once.
struct BlockingWaiter {
  std::function<void(std::optional<std::string>)> finish;
  bool finished = false;
};

class BlockingJob {
 public:
  enum class State { fresh, queued, running, done, dropped };
  std::function<void()> work;
  bool read_only = false;
  // The rest is guarded by the pool's mutex.
  State state = State::fresh;
  std::vector<std::shared_ptr<BlockingWaiter>> waiters;
  std::list<std::shared_ptr<BlockingJob>>::iterator queued_at;
};

}  // namespace detail

namespace {

using detail::BlockingJob;
using detail::BlockingWaiter;

// A thread that has found no work for this long leaves the pool.
constexpr auto IDLE_LIMIT = std::chrono::seconds(10);

void finish_waiter(BlockingWaiter& waiter, std::optional<std::string> why) {
  if (waiter.finished) return;
  waiter.finished = true;
  auto finish = std::move(waiter.finish);
  finish(std::move(why));
}

class BlockingPool {
 public:
  // Adds a waiter to the job, queuing the job on its first waiter. A waiter of a job that has ended
  // is finished at once; false then.
  bool join(const std::shared_ptr<BlockingJob>& job, const std::shared_ptr<BlockingWaiter>& waiter) {
    std::unique_lock lock(mutex_);
    switch (job->state) {
      case BlockingJob::State::done:
        finish_waiter(*waiter, std::nullopt);
        return false;
      case BlockingJob::State::dropped:
        finish_waiter(*waiter, std::string(CLIENT_GONE));
        return false;
      case BlockingJob::State::queued:
      case BlockingJob::State::running:
        job->waiters.push_back(waiter);
        return true;
      case BlockingJob::State::fresh:
        break;
    }
    job->waiters.push_back(waiter);
    job->state = BlockingJob::State::queued;
    job->queued_at = queue_.insert(queue_.end(), job);
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return true;
    }
    if (threads_ >= BLOCKING_POOL_CEILING) return true;  // waits for a thread to come free
    ++threads_;
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error& e) {
      --threads_;
      if (threads_ > 0) return true;  // one of the others will take it
      queue_.erase(job->queued_at);
      job->state = BlockingJob::State::dropped;
      for (auto& w : job->waiters) finish_waiter(*w, std::string("could not start a blocking worker: ") + e.what());
      job->waiters.clear();
      return false;
    }
    return true;
  }

  // The waiter's coroutine was cancelled: read-only work that has not started is dropped once nobody
  // waits for it. Started work keeps its waiters.
  void leave(const std::shared_ptr<BlockingJob>& job, const std::shared_ptr<BlockingWaiter>& waiter) {
    std::unique_lock lock(mutex_);
    if (waiter->finished || !job->read_only || job->state != BlockingJob::State::queued) return;
    std::erase(job->waiters, waiter);
    finish_waiter(*waiter, std::string(CLIENT_GONE));
    if (!job->waiters.empty()) return;
    queue_.erase(job->queued_at);
    job->state = BlockingJob::State::dropped;
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void worker() {
    name_current_thread("blocking worker");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woke = wake_.wait_for(lock, IDLE_LIMIT, [this] { return !queue_.empty(); });
      --idle_;
      if (!woke) break;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      job->state = BlockingJob::State::running;
      lock.unlock();
      job->work();
      lock.lock();
      job->state = BlockingJob::State::done;
      for (auto& w : job->waiters) finish_waiter(*w, std::nullopt);
      job->waiters.clear();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<std::shared_ptr<BlockingJob>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// The pool lives for the whole process; its detached threads may outlive any runtime.
BlockingPool& pool() {
  static auto* p = new BlockingPool;
  return *p;
}

thread_local std::shared_ptr<RuntimeGate> current_gate;

// Completions of a closed runtime are kept, never destroyed: destroying one would touch the dead
// runtime. Kept reachable so that leak checkers see them as held, not lost.
void park_for_good(void* completion) {
  static std::mutex mutex;
  static auto* parked = new std::vector<void*>;
  std::lock_guard lock(mutex);
  parked->push_back(completion);
}

// Posts the completion to the handler's executor, unless that runtime has been closed. The handler's
// cancellation slot is cleared there, on the thread that may emit into it.
template <class Handler, class Arg>
void complete(const std::shared_ptr<RuntimeGate>& gate, Handler h, Arg arg) {
  namespace asio = boost::asio;
  std::unique_lock<std::mutex> lock;
  if (gate) {
    lock = std::unique_lock(gate->mutex);
    if (!gate->open) {
      park_for_good(new Handler(std::move(h)));
      return;
    }
  }
  auto ex = asio::get_associated_executor(h);
  // Posting wakes the event loop before it returns here: without this count of work, the loop could
  // run the completion, find nothing left, return, and have its context destroyed while this thread
  // is still signalling it.
  auto busy = asio::make_work_guard(ex);
  asio::post(ex, [h = std::move(h), arg = std::move(arg)]() mutable {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(std::move(arg));
  });
  busy.reset();
}

}  // namespace

std::shared_ptr<RuntimeGate> make_runtime_gate() { return std::make_shared<RuntimeGate>(); }

void enter_runtime_gate(std::shared_ptr<RuntimeGate> gate) { current_gate = std::move(gate); }

void close_runtime_gate(RuntimeGate& gate) {
  std::lock_guard lock(gate.mutex);
  gate.open = false;
}

namespace detail {

std::shared_ptr<BlockingJob> make_blocking_job(std::function<void()> work, bool read_only) {
  auto job = std::make_shared<BlockingJob>();
  job->work = std::move(work);
  job->read_only = read_only;
  return job;
}

boost::asio::awaitable<std::optional<std::string>> await_blocking_job(std::shared_ptr<BlockingJob> job) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      [&job](auto handler) {
        // The handler (the suspended coroutine) travels with the waiter and is posted back to its own
        // executor when the job ends or is dropped.
        using handler_t = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto box = std::make_shared<std::optional<handler_t>>(std::move(handler));
        auto waiter = std::make_shared<BlockingWaiter>();
        waiter->finish = [box, gate = current_gate](std::optional<std::string> why) {
          complete(gate, std::move(**box), std::move(why));
        };
        const bool waiting = pool().join(job, waiter);
        // Completion is always posted, so the slot is set before it can be cleared.
        if (waiting && job->read_only && slot.is_connected())
          slot.assign([job, waiter](asio::cancellation_type) { pool().leave(job, waiter); });
      },
      asio::use_awaitable);
}

boost::asio::awaitable<bool> awaiting_coroutine_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace detail

std::size_t blocking_pool_threads() { return pool().threads(); }

}  // namespace corvane
