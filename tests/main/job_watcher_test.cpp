// The job watcher in-process, against fake queue queries whose answers a test scripts: one query per
// printer at a time, what the answers make of each job, a failed query, the follow limit, that it
// asks nothing once every job has ended, the longer waits while nothing changes, a burst of prints,
// and a slow queue beside a quick one.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/jobs.hpp"
#include "main/job_watcher_test_hooks.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// What the spooler answers for each printer, and every query it was asked.
struct Script {
  std::mutex mutex;
  std::map<std::string, result<QueueJobs>> answers;
  std::vector<std::string> queries;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times;  // of each printer's queries
  std::map<std::string, std::chrono::milliseconds> delays;  // how long each printer's queries take

  void answer(const std::string& printer, result<QueueJobs> a) {
    std::lock_guard lock(mutex);
    answers.insert_or_assign(printer, std::move(a));
  }
  std::size_t asked() {
    std::lock_guard lock(mutex);
    return queries.size();
  }
};

class FakeQueues final : public QueueQuery {
 public:
  explicit FakeQueues(Script& script) : script_(script) {}
  result<QueueJobs> jobs(const std::string& printer, const std::vector<std::uint32_t>& numbers) override {
    std::chrono::milliseconds delay{0};
    result<QueueJobs> answer = fail("no answer scripted");
    {
      std::lock_guard lock(script_.mutex);
      std::string query = printer + ":";
      for (auto n : numbers) query += " " + std::to_string(n);
      script_.queries.push_back(query);
      script_.times[printer].push_back(std::chrono::steady_clock::now());
      if (auto it = script_.answers.find(printer); it != script_.answers.end()) answer = it->second;
      if (auto it = script_.delays.find(printer); it != script_.delays.end()) delay = it->second;
    }
    std::this_thread::sleep_for(delay);
    return answer;
  }

 private:
  Script& script_;
};

SpoolerJob job(std::uint32_t number, JobState state, std::vector<std::string> reasons = {}, std::string message = {}) {
  return SpoolerJob{number, JobProgress{state, std::move(reasons), std::move(message)}, 0};
}

QueueJobs queue(std::vector<SpoolerJob> jobs, bool ended_jobs_leave = false) { return QueueJobs{std::move(jobs), ended_jobs_leave}; }

// The watcher on a runtime of its own thread, for one test.
class Watcher {
 public:
  Watcher(Script& script, std::chrono::steady_clock::duration limit) {
    boost::asio::co_spawn(context_, run_job_watcher(std::make_shared<FakeQueues>(script), limit), boost::asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Watcher() {
    context_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context context_{1};
  std::thread thread_;
};

JobState state_of(const std::string& id) { return job_status(id)->progress.state; }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void print(const std::string& printer, std::uint32_t number) {
  record_job(printer + "-" + std::to_string(number), printer, 1, "raw", "x", number);
  wake_job_watcher();
}

// One process-wide history serves every test here, so each test uses printers of its own.
TEST(JobWatcher, FollowsJobsWithOneQueryPerPrinterAndStopsAsking) {
  Script script;
  script.answer("A", queue({job(1, JobState::printing, {"job-printing"}), job(2, JobState::queued)}));
  script.answer("B", queue({job(7, JobState::printing)}));
  Watcher watcher(script, 10min);
  print("A", 1);
  print("A", 2);
  print("B", 7);
  ASSERT_TRUE(eventually([] { return state_of("A-1") == JobState::printing && state_of("B-7") == JobState::printing; }));
  EXPECT_EQ(job_status("A-1")->progress.reasons, std::vector<std::string>{"job-printing"});
  EXPECT_EQ(state_of("A-2"), JobState::queued);
  {
    std::lock_guard lock(script.mutex);
    for (const auto& q : script.queries) EXPECT_TRUE(q == "A: 2 1" || q == "B: 7" || q == "A: 1" || q == "A: 2") << q;
  }

  script.answer("A", queue({job(1, JobState::printed), job(2, JobState::failed, {"media-empty-error"}, "media-empty")}));
  script.answer("B", queue({job(7, JobState::canceled, {"job-canceled-by-user"})}));
  ASSERT_TRUE(eventually([] { return unfinished_jobs().empty(); }));
  EXPECT_EQ(state_of("A-1"), JobState::printed);
  EXPECT_EQ(job_status("A-2")->progress, (JobProgress{JobState::failed, {"media-empty-error"}, "media-empty"}));
  EXPECT_EQ(state_of("B-7"), JobState::canceled);

  // Nothing unfinished: nothing asked, until a job is recorded.
  const auto idle = script.asked();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(script.asked(), idle);
  script.answer("B", queue({}, true));  // gone from a queue that drops ended jobs: printed
  print("B", 8);
  ASSERT_TRUE(eventually([] { return state_of("B-8") == JobState::printed; }, 2000ms));
  EXPECT_EQ(script.asked(), idle + 1);
}

TEST(JobWatcher, UnknownWhileTheSpoolerCannotBeAskedAndAfterTheLimit) {
  Script script;
  Watcher watcher(script, 1500ms);
  print("C", 3);  // no answer scripted: the query fails
  ASSERT_TRUE(eventually([] { return state_of("C-3") == JobState::unknown; }));
  EXPECT_EQ(job_status("C-3")->progress.message, "no answer scripted");
  EXPECT_FALSE(unfinished_jobs().empty()) << "still followed";

  script.answer("C", queue({job(3, JobState::printing)}));
  ASSERT_TRUE(eventually([] { return state_of("C-3") == JobState::printing; }));
  // Never ends on the spooler's side: unknown once followed past the limit, and no longer asked.
  ASSERT_TRUE(eventually([] { return unfinished_jobs().empty(); }, 3000ms));
  EXPECT_EQ(state_of("C-3"), JobState::unknown);
  const auto asked = script.asked();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(script.asked(), asked);

  // A job the scheduler no longer knows reads unknown at once.
  script.answer("C", queue({}));
  print("C", 4);
  ASSERT_TRUE(eventually([] { return unfinished_jobs().empty(); }));
  EXPECT_EQ(state_of("C-4"), JobState::unknown);
}

std::vector<double> gaps_in_seconds(Script& script, const std::string& printer) {
  std::lock_guard lock(script.mutex);
  std::vector<double> gaps;
  const auto& times = script.times[printer];
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
  return gaps;
}

std::size_t queries_of(Script& script, const std::string& printer) {
  std::lock_guard lock(script.mutex);
  return script.times[printer].size();
}

TEST(JobWatcher, WaitsLongerWhileNothingChangesAndAsksSoonForANewJob) {
  Script script;
  script.answer("D", queue({job(5, JobState::held), job(6, JobState::printing)}));
  Watcher watcher(script, 10min);
  print("D", 5);
  ASSERT_TRUE(eventually([] { return state_of("D-5") == JobState::held; }));
  std::this_thread::sleep_for(3800ms);
  // The first answer changed the job (queued to held): 0.5 s; then unchanged: 1 s, 2 s.
  const auto gaps = gaps_in_seconds(script, "D");
  ASSERT_GE(gaps.size(), 3u);
  const double expected[] = {0.5, 1.0, 2.0};
  for (std::size_t i = 0; i < 3; ++i) {
    // Measured where the queries run, on the blocking pool: a little either way on a busy machine.
    EXPECT_GE(gaps[i], expected[i] - 0.1) << "gap " << i;
    EXPECT_LT(gaps[i], expected[i] + 0.5) << "gap " << i;
  }
  // A new job on the backed-off printer is asked about half a second after the last query at most.
  const auto before = queries_of(script, "D");
  print("D", 6);
  ASSERT_TRUE(eventually([] { return state_of("D-6") == JobState::printing; }, 900ms));
  EXPECT_EQ(queries_of(script, "D"), before + 1);
}

TEST(JobWatcher, ABurstOfPrintsAsksEachPrinterAtMostTwiceASecond) {
  Script script;
  std::vector<SpoolerJob> printing;
  for (std::uint32_t n = 1; n <= 100; ++n) printing.push_back(job(n, JobState::printing));
  script.answer("E", queue(printing));
  Watcher watcher(script, 10min);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t n = 1; n <= 100; ++n) {
    print("E", n);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([] { return state_of("E-100") == JobState::printing; }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto asked = queries_of(script, "E");
  EXPECT_GE(asked, 2u);
  EXPECT_LE(static_cast<double>(asked), 2 * seconds + 1) << "over " << seconds << " s";
  for (double gap : gaps_in_seconds(script, "E")) EXPECT_GE(gap, 0.4);
}

TEST(JobWatcher, ASlowQueueHoldsNoOtherPrintersStates) {
  Script script;
  script.answer("Slow", queue({job(1, JobState::printing)}));
  script.answer("Quick", queue({job(2, JobState::printing)}));
  {
    std::lock_guard lock(script.mutex);
    script.delays["Slow"] = 3000ms;
  }
  Watcher watcher(script, 10min);
  print("Slow", 1);
  std::this_thread::sleep_for(100ms);
  print("Quick", 2);
  ASSERT_TRUE(eventually([] { return state_of("Quick-2") == JobState::printing; }, 1000ms));
  EXPECT_EQ(state_of("Slow-1"), JobState::queued) << "its answer is still on the way";
  ASSERT_TRUE(eventually([] { return state_of("Slow-1") == JobState::printing; }));
}

}  // namespace
}  // namespace corvane
