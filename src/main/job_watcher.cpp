#include "main/job_watcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The running watcher's timer, reached only on the watcher's own executor; the mutex guards the
// registration alone.
std::mutex watcher_mutex;
asio::steady_timer* watcher_timer = nullptr;

struct Registration {
  explicit Registration(asio::steady_timer& timer) {
    std::lock_guard lock(watcher_mutex);
    watcher_timer = &timer;
  }
  ~Registration() {
    std::lock_guard lock(watcher_mutex);
    watcher_timer = nullptr;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
};

// One query for one printer's unfinished jobs, and what it makes of each.
asio::awaitable<void> follow_printer(const std::string& printer, std::vector<FollowedJob> jobs,
                                     const SpoolerFactory& make_spooler) {
  std::vector<std::uint32_t> numbers;
  for (const auto& job : jobs) numbers.push_back(job.follow.spooler_job);
  // Everything by value: the work may outlast this frame when the runtime shuts down under it.
  auto ask = [make_spooler, printer, numbers = std::move(numbers)] {
    return make_spooler()->jobs(printer, numbers);
  };
  auto asked = co_await run_blocking(BlockingLane::local_reads, std::move(ask));
  result<QueueJobs> answer = asked ? std::move(asked).value() : result<QueueJobs>(fail(asked.error()));
  for (auto& job : jobs) {
    if (!answer) {
      // Not asked this time: unknown for now, still followed.
      job.follow.progress = JobProgress{JobState::unknown, {}, answer.error()};
    } else {
      const SpoolerJob* seen = nullptr;
      for (const auto& s : answer->jobs) {
        if (s.number == job.follow.spooler_job) seen = &s;
      }
      job.follow = follow_job(job.follow, seen, answer->ended_jobs_leave);
    }
    update_job(job);
  }
}

}  // namespace

void wake_job_watcher() {
  std::lock_guard lock(watcher_mutex);
  if (watcher_timer == nullptr) return;
  asio::steady_timer* timer = watcher_timer;
  // The timer belongs to the watcher's executor: cancelled there, it ends the watcher's wait.
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

asio::awaitable<void> run_job_watcher(SpoolerFactory make_spooler, std::chrono::steady_clock::duration follow_limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Registration registered(timer);
  for (;;) {
    auto followed = unfinished_jobs();
    if (followed.empty()) {
      // Until a job is recorded. A wake posted before this wait finds the job already recorded
      // above; one posted after it cancels the wait.
      timer.expires_at(asio::steady_timer::time_point::max());
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, std::vector<FollowedJob>> by_printer;
    for (auto& job : followed) {
      if (now - job.follow.since >= follow_limit) {
        job.follow.progress.state = JobState::unknown;
        job.follow.unfinished = false;
        update_job(job);
        continue;
      }
      by_printer[job.printer].push_back(std::move(job));
    }
    for (auto& [printer, jobs] : by_printer) co_await follow_printer(printer, std::move(jobs), make_spooler);

    timer.expires_after(JOB_WATCH_PERIOD);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace corvane
