// The job watcher in-process, against a fake spooler whose answers a test scripts: one query per
// printer per round, what the answers make of each job, a failed query, the follow limit, and that
// it asks nothing once every job has ended.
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
#include "main/job_watcher.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// What the spooler answers for each printer, and every query it was asked.
struct Script {
  std::mutex mutex;
  std::map<std::string, result<QueueJobs>> answers;
  std::vector<std::string> queries;

  void answer(const std::string& printer, result<QueueJobs> a) {
    std::lock_guard lock(mutex);
    answers.insert_or_assign(printer, std::move(a));
  }
  std::size_t asked() {
    std::lock_guard lock(mutex);
    return queries.size();
  }
};

class FakeSpooler final : public Spooler {
 public:
  explicit FakeSpooler(Script& script) : script_(script) {}
  bool open(const std::string&) override { return false; }
  std::uint32_t start_doc(std::uint32_t) override { return 0; }
  bool start_page() override { return false; }
  bool write(std::string_view, std::uint32_t&) override { return false; }
  bool end_page() override { return false; }
  bool end_doc() override { return false; }
  void close() override {}
  std::string last_error_text() override { return "not printing here"; }
  result<QueueJobs> jobs(const std::string& printer, const std::vector<std::uint32_t>& numbers) override {
    std::lock_guard lock(script_.mutex);
    std::string query = printer + ":";
    for (auto n : numbers) query += " " + std::to_string(n);
    script_.queries.push_back(query);
    auto it = script_.answers.find(printer);
    return it != script_.answers.end() ? it->second : result<QueueJobs>(fail("no answer scripted"));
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
    SpoolerFactory factory = [&script] { return std::make_unique<FakeSpooler>(script); };
    boost::asio::co_spawn(context_, run_job_watcher(std::move(factory), limit), boost::asio::detached);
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

  // Each round asks each printer once, every 500 ms.
  const auto before = script.asked();
  std::this_thread::sleep_for(1200ms);
  const auto rounds = script.asked() - before;
  EXPECT_GE(rounds, 2u);  // at least one round on a busy machine
  EXPECT_LE(rounds, 2u * 3 + 2);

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

}  // namespace
}  // namespace corvane
