#include "common/blocking.hpp"
#include "common/blocking_test_hooks.hpp"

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
#include <array>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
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
  BlockingLane lane = BlockingLane::local_reads;
  std::string group;  // empty: none
  bool read_only = false;
  // The rest is guarded by the pool's mutex.
  State state = State::fresh;
  std::vector<std::shared_ptr<BlockingWaiter>> waiters;
  std::list<std::shared_ptr<BlockingJob>>::iterator queued_at;
  bool held_back = false;  // queued in its group's backlog rather than its lane's queue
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

std::size_t lane_index(BlockingLane lane) { return static_cast<std::size_t>(lane); }

const char* lane_thread_name(BlockingLane lane) {
  switch (lane) {
    case BlockingLane::printing: return "blocking print";
    case BlockingLane::service: return "blocking cloud";
    case BlockingLane::pairing: return "blocking pair";
    case BlockingLane::local_reads: return "blocking reads";
    case BlockingLane::rendering: return "blocking render";
    case BlockingLane::label_status: return "blocking status";
    case BlockingLane::parsing: return "blocking parse";
  }
  return "blocking worker";
}

class BlockingPool {
 public:
  BlockingPool() {
    for (std::size_t i = 0; i < BLOCKING_LANES; ++i) lanes_[i].ceiling = BLOCKING_LANE_CEILINGS[i];
  }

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
    Lane& lane = lanes_[lane_index(job->lane)];
    job->waiters.push_back(waiter);
    job->state = BlockingJob::State::queued;
    if (!job->group.empty()) {
      Group& group = lane.groups[job->group];
      if (group.admitted >= BLOCKING_GROUP_CEILING) {
        // Waits for one of its group to end; it takes no place in the lane's queue meanwhile.
        job->held_back = true;
        job->queued_at = group.backlog.insert(group.backlog.end(), job);
        return true;
      }
      ++group.admitted;
    }
    return admit(lane, job);
  }

  // The waiter's coroutine was cancelled: read-only work that has not started is dropped once nobody
  // waits for it. Started work keeps its waiters.
  void leave(const std::shared_ptr<BlockingJob>& job, const std::shared_ptr<BlockingWaiter>& waiter) {
    std::unique_lock lock(mutex_);
    if (waiter->finished || !job->read_only || job->state != BlockingJob::State::queued) return;
    std::erase(job->waiters, waiter);
    finish_waiter(*waiter, std::string(CLIENT_GONE));
    if (!job->waiters.empty()) return;
    Lane& lane = lanes_[lane_index(job->lane)];
    if (job->held_back) {
      lane.groups[job->group].backlog.erase(job->queued_at);
    } else {
      lane.queue.erase(job->queued_at);
      if (!job->group.empty()) group_done(lane, job->group);
    }
    job->state = BlockingJob::State::dropped;
  }

  std::size_t threads() {
    std::lock_guard lock(mutex_);
    std::size_t all = 0;
    for (const auto& lane : lanes_) all += lane.threads;
    return all;
  }

  std::size_t threads(BlockingLane which) {
    std::lock_guard lock(mutex_);
    return lanes_[lane_index(which)].threads;
  }

  void set_ceilings(const std::array<std::size_t, BLOCKING_LANES>& ceilings) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < BLOCKING_LANES; ++i) lanes_[i].ceiling = ceilings[i];
  }

 private:
  struct Group {
    std::size_t admitted = 0;  // in the lane's queue or running
    std::list<std::shared_ptr<BlockingJob>> backlog;
  };

  struct Lane {
    std::condition_variable wake;
    std::list<std::shared_ptr<BlockingJob>> queue;
    std::unordered_map<std::string, Group> groups;  // only groups with work
    std::size_t idle = 0;
    std::size_t threads = 0;
    std::size_t ceiling = 0;
  };

  // Puts the job in its lane's queue and finds a thread for it. With the mutex held.
  bool admit(Lane& lane, const std::shared_ptr<BlockingJob>& job) {
    job->held_back = false;
    job->queued_at = lane.queue.insert(lane.queue.end(), job);
    if (lane.idle >= lane.queue.size()) {
      lane.wake.notify_one();
      return true;
    }
    if (lane.threads >= lane.ceiling) return true;  // waits for a thread of its lane to come free
    ++lane.threads;
    try {
      std::thread([this, which = job->lane] { worker(which); }).detach();
    } catch (const std::system_error& e) {
      --lane.threads;
      if (lane.threads > 0) return true;  // one of the others will take it
      lane.queue.erase(job->queued_at);
      if (!job->group.empty()) group_done(lane, job->group);
      job->state = BlockingJob::State::dropped;
      for (auto& w : job->waiters) finish_waiter(*w, std::string("could not start a blocking worker: ") + e.what());
      job->waiters.clear();
      return false;
    }
    return true;
  }

  // A job of the group has left the lane's queue for good: the next one held back takes its place.
  // With the mutex held.
  void group_done(Lane& lane, const std::string& name) {
    auto it = lane.groups.find(name);
    if (it == lane.groups.end()) return;
    Group& group = it->second;
    --group.admitted;
    if (!group.backlog.empty()) {
      auto next = std::move(group.backlog.front());
      group.backlog.pop_front();
      ++group.admitted;
      admit(lane, next);
    } else if (group.admitted == 0) {
      lane.groups.erase(it);
    }
  }

  // A thread serves one lane for its whole life.
  void worker(BlockingLane which) {
    name_current_thread(lane_thread_name(which));
    Lane& lane = lanes_[lane_index(which)];
    std::unique_lock lock(mutex_);
    for (;;) {
      ++lane.idle;
      bool woke = lane.wake.wait_for(lock, IDLE_LIMIT, [&lane] { return !lane.queue.empty(); });
      --lane.idle;
      if (!woke) break;
      auto job = std::move(lane.queue.front());
      lane.queue.pop_front();
      job->state = BlockingJob::State::running;
      lock.unlock();
      job->work();
      lock.lock();
      job->state = BlockingJob::State::done;
      for (auto& w : job->waiters) finish_waiter(*w, std::nullopt);
      job->waiters.clear();
      if (!job->group.empty()) group_done(lane, job->group);
    }
    --lane.threads;
  }

  std::mutex mutex_;
  std::array<Lane, BLOCKING_LANES> lanes_;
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

std::shared_ptr<BlockingJob> make_blocking_job(BlockingLane lane, std::string group, std::function<void()> work,
                                               bool read_only) {
  auto job = std::make_shared<BlockingJob>();
  job->work = std::move(work);
  job->lane = lane;
  job->group = std::move(group);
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

std::size_t blocking_pool_threads(BlockingLane lane) { return pool().threads(lane); }

void set_blocking_lane_ceilings_for_tests(const std::array<std::size_t, BLOCKING_LANES>& ceilings) {
  pool().set_ceilings(ceilings);
}

}  // namespace corvane
