#include "main/job_watcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/blocking.hpp"
#include "main/job_watcher_test_hooks.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// How long a printer is remembered after its last query once it has nothing unfinished: a new job
// there within that time is not asked about sooner than JOB_WATCH_PERIOD after that query.
constexpr auto FORGET_PRINTER_AFTER = JOB_WATCH_LONGEST_PERIOD;

// Where the asking of one printer stands.
struct PrinterWatch {
  Clock::time_point last_asked{};  // when its last query started
  Clock::duration wait = JOB_WATCH_PERIOD;  // from that query to the next
  bool asking = false;
  std::vector<std::uint32_t> asked;  // the jobs that query asked about
};

// The running watcher. Everything in it is reached only on the watcher's executor, which runs on
// one thread; the mutex guards the registration alone.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool idle = false;                           // waiting with nothing unfinished
  Clock::time_point wait_end = Clock::time_point::max();  // when the current wait ends by itself
  std::map<std::string, PrinterWatch> printers;
};

std::mutex watcher_mutex;
std::shared_ptr<Watch> running_watch;

struct Registration {
  explicit Registration(std::shared_ptr<Watch> watch) {
    std::lock_guard lock(watcher_mutex);
    running_watch = std::move(watch);
  }
  ~Registration() {
    std::lock_guard lock(watcher_mutex);
    running_watch.reset();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
};

// One query for one printer's unfinished jobs, and what it makes of each; then the printer's next
// wait, and the watcher's loop looks again.
asio::awaitable<void> ask_printer(std::shared_ptr<Watch> watch, std::shared_ptr<QueueQuery> queues,
                                  std::string printer, std::vector<FollowedJob> jobs) {
  std::vector<std::uint32_t> numbers;
  for (const auto& job : jobs) numbers.push_back(job.follow.spooler_job);
  // Everything by value: the work may outlast this frame when the runtime shuts down under it.
  auto ask = [queues, printer, numbers = std::move(numbers)] { return queues->jobs(printer, numbers); };
  auto run = run_blocking(BlockingLane::local_reads, std::move(ask));  // named: CO_AWAIT_TEMPORARIES
  auto asked = co_await std::move(run);
  result<QueueJobs> answer = asked ? std::move(asked).value() : result<QueueJobs>(fail(asked.error()));
  bool changed = false;
  for (auto& job : jobs) {
    JobFollow after = job.follow;
    if (!answer) {
      // Not asked this time: unknown for now, still followed.
      after.progress = JobProgress{JobState::unknown, {}, answer.error()};
    } else {
      const SpoolerJob* seen = nullptr;
      for (const auto& s : answer->jobs) {
        if (s.number == job.follow.spooler_job) seen = &s;
      }
      after = follow_job(job.follow, seen, answer->ended_jobs_leave);
    }
    changed = changed || after.progress != job.follow.progress || after.unfinished != job.follow.unfinished;
    job.follow = std::move(after);
    update_job(job);
  }
  PrinterWatch& p = watch->printers[printer];
  p.asking = false;
  p.wait = changed ? Clock::duration(JOB_WATCH_PERIOD) : std::min<Clock::duration>(p.wait * 2, JOB_WATCH_LONGEST_PERIOD);
  watch->timer.cancel();
}

}  // namespace

void wake_job_watcher() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(watcher_mutex);
    watch = running_watch;
  }
  if (!watch) return;
  // Out of the idle wait, or out of a wait longer than any printer's shortest: a new job makes its
  // printer's next query due JOB_WATCH_PERIOD after its last. Other waits end soon enough by
  // themselves, so a burst of prints costs no extra queries.
  asio::post(watch->timer.get_executor(), [watch] {
    if (watch->idle || watch->wait_end > Clock::now() + JOB_WATCH_PERIOD) watch->timer.cancel();
  });
}

asio::awaitable<void> run_job_watcher(std::shared_ptr<QueueQuery> queues) {
  co_await run_job_watcher(std::move(queues), JOB_FOLLOW_LIMIT);
}

asio::awaitable<void> run_job_watcher(std::shared_ptr<QueueQuery> queues, Clock::duration follow_limit) {
  const auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(ex);
  const Registration registered(watch);
  for (;;) {
    const auto now = Clock::now();
    std::map<std::string, std::vector<FollowedJob>> by_printer;
    for (auto& job : unfinished_jobs()) {
      const auto known = watch->printers.find(job.printer);
      if (known != watch->printers.end() && known->second.asking) continue;  // its answer is on the way
      if (now - job.follow.since >= follow_limit) {
        job.follow.progress.state = JobState::unknown;
        job.follow.unfinished = false;
        update_job(job);
        continue;
      }
      by_printer[job.printer].push_back(std::move(job));
    }
    std::erase_if(watch->printers, [&](const auto& entry) {
      const PrinterWatch& p = entry.second;
      return !p.asking && !by_printer.contains(entry.first) && now - p.last_asked > FORGET_PRINTER_AFTER;
    });

    auto next = Clock::time_point::max();
    bool asking = false;
    for (auto& [printer, jobs] : by_printer) {
      PrinterWatch& p = watch->printers[printer];
      std::vector<std::uint32_t> numbers;
      for (const auto& job : jobs) numbers.push_back(job.follow.spooler_job);
      const bool new_job = std::any_of(numbers.begin(), numbers.end(), [&](std::uint32_t n) {
        return std::find(p.asked.begin(), p.asked.end(), n) == p.asked.end();
      });
      if (new_job) p.wait = JOB_WATCH_PERIOD;
      const auto due = p.last_asked + p.wait;
      if (due > now) {
        next = std::min(next, due);
        continue;
      }
      p.asking = true;
      p.last_asked = now;
      p.asked = std::move(numbers);
      asio::co_spawn(ex, ask_printer(watch, queues, printer, std::move(jobs)), asio::detached);
    }
    for (const auto& entry : watch->printers) asking = asking || entry.second.asking;

    // Until the first printer is due, an answer comes in, or (idle: nothing unfinished and nothing
    // asked) a job is recorded. A wake posted before this wait finds the job already recorded above;
    // one posted after it ends the wait.
    watch->idle = by_printer.empty() && !asking;
    watch->wait_end = next;
    watch->timer.expires_at(next);
    co_await watch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    watch->idle = false;
    watch->wait_end = Clock::time_point::max();
  }
}

}  // namespace corvane
