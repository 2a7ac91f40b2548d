#include "common/blocking.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/fatal.hpp"

namespace corvane {
namespace {

// A thread that has found no work for this long leaves the pool.
constexpr auto IDLE_LIMIT = std::chrono::seconds(10);

class BlockingPool {
 public:
  // Queues the task and makes sure some thread will take it. Gives the reason when no thread
  // could be started for it.
  std::optional<std::string> submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
      return std::nullopt;
    }
    ++threads_;
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error& e) {
      --threads_;
      queue_.pop_back();
      return std::string("could not start a blocking worker: ") + e.what();
    }
    return std::nullopt;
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
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// The pool lives for the whole process; its detached threads may outlast any runtime.
BlockingPool& pool() {
  static auto* p = new BlockingPool;
  return *p;
}

}  // namespace

class RuntimeGate {
 public:
  std::mutex mutex;
  bool open = true;
};

std::shared_ptr<RuntimeGate> make_runtime_gate() { return std::make_shared<RuntimeGate>(); }

namespace {
thread_local std::shared_ptr<RuntimeGate> current_gate;

// Posts the completion to the handler's executor, unless that runtime has been closed.
template <class Handler, class Arg>
void complete(const std::shared_ptr<RuntimeGate>& gate, Handler h, Arg arg) {
  namespace asio = boost::asio;
  std::unique_lock<std::mutex> lock;
  if (gate) {
    lock = std::unique_lock(gate->mutex);
    if (!gate->open) {
      new Handler(std::move(h));  // deliberately leaked: destroying it would touch the dead runtime
      return;
    }
  }
  auto ex = asio::get_associated_executor(h);
  asio::post(ex, [h = std::move(h), arg = std::move(arg)]() mutable { std::move(h)(std::move(arg)); });
}
}  // namespace

void enter_runtime_gate(std::shared_ptr<RuntimeGate> gate) { current_gate = std::move(gate); }

void close_runtime_gate(RuntimeGate& gate) {
  std::lock_guard lock(gate.mutex);
  gate.open = false;
}

namespace detail {

boost::asio::awaitable<std::optional<std::string>> run_blocking_erased(std::function<void()> work) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      [&work](auto handler) {
        // The handler (the suspended coroutine) travels to the worker and is posted back to its own
        // executor when the work is done. A shared box lets the submit failure path get it back.
        using handler_t = decltype(handler);
        auto box = std::make_shared<std::optional<handler_t>>(std::move(handler));
        auto gate = current_gate;
        auto why = pool().submit([box, gate, work = std::move(work)] {
          work();
          complete(gate, std::move(**box), std::optional<std::string>());
        });
        if (why) complete(gate, std::move(**box), std::optional<std::string>(std::move(*why)));
      },
      asio::use_awaitable);
}

}  // namespace detail

std::size_t blocking_pool_threads() { return pool().threads(); }

}  // namespace corvane
