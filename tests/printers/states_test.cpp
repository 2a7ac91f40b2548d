// What the spooler's answers make of a job (the Windows Status bits, a job that leaves or is
// forgotten, the job number in an identifier) and when a CUPS queue counts as stopped. Portable:
// built here and, for Windows, cross-built and run under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "printers/discovery.hpp"
#include "printers/spooler.hpp"

namespace corvane {
namespace {

// winspool.h's JOB_STATUS_* values.
constexpr std::uint32_t PAUSED = 0x1, ERROR_ = 0x2, DELETING = 0x4, SPOOLING = 0x8, PRINTING = 0x10, OFFLINE = 0x20,
                        PAPEROUT = 0x40, PRINTED = 0x80, DELETED = 0x100, BLOCKED = 0x200, INTERVENTION = 0x400,
                        RESTART = 0x800, COMPLETE = 0x1000, RETAINED = 0x2000;

// The reasons follow ascending bit order. Deleting or deleted gives canceled unless printed or
// complete is also set. Paused outranks printing, and trouble bits add JOB_MARK_TROUBLE without
// changing the state.
TEST(WindowsJobStatus, BitsGiveStateReasonsAndMarks) {
  struct Case {
    std::uint32_t status;
    JobState state;
    std::vector<std::string> reasons;
    std::uint32_t marks;
  } cases[] = {
      {0, JobState::queued, {}, 0},
      {SPOOLING, JobState::queued, {"spooling"}, 0},
      {RESTART, JobState::queued, {"restart"}, 0},
      {PAUSED, JobState::held, {"paused"}, 0},
      {PRINTING, JobState::printing, {"printing"}, 0},
      {PRINTING | PAUSED, JobState::held, {"paused", "printing"}, 0},
      // Trouble leaves the job where it was; the reasons say what is wrong.
      {PRINTING | ERROR_ | PAPEROUT, JobState::printing, {"error", "printing", "paper-out"}, JOB_MARK_TROUBLE},
      {OFFLINE, JobState::queued, {"offline"}, JOB_MARK_TROUBLE},
      {BLOCKED, JobState::queued, {"blocked-devq"}, JOB_MARK_TROUBLE},
      {INTERVENTION | PRINTING, JobState::printing, {"printing", "user-intervention"}, JOB_MARK_TROUBLE},
      {PRINTED, JobState::printed, {"printed"}, JOB_MARK_DONE},
      {COMPLETE, JobState::printed, {"complete"}, JOB_MARK_DONE},
      {RETAINED | PRINTED, JobState::printed, {"printed", "retained"}, JOB_MARK_DONE},
      {DELETING, JobState::canceled, {"deleting"}, JOB_MARK_REMOVAL},
      {DELETED | PRINTING, JobState::canceled, {"printing", "deleted"}, JOB_MARK_REMOVAL},
      // A printed job that the spooler is deleting was printed.
      {PRINTED | DELETING, JobState::printed, {"deleting", "printed"}, JOB_MARK_DONE | JOB_MARK_REMOVAL},
      {ERROR_ | DELETING, JobState::canceled, {"error", "deleting"}, JOB_MARK_TROUBLE | JOB_MARK_REMOVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("status 0x" + std::to_string(c.status));
    // The job number and the message text pass through unchanged, whatever the bits.
    const SpoolerJob job = windows_job(12, c.status, "text");
    EXPECT_EQ(job.number, 12u);
    EXPECT_EQ(job.progress.state, c.state);
    EXPECT_EQ(job.progress.reasons, c.reasons);
    EXPECT_EQ(job.progress.message, "text");
    EXPECT_EQ(job.marks, c.marks);
  }
}

// Each case follows one job through a series of Windows answers (a status, or gone from the queue).
TEST(WindowsJobFollow, HowAJobThatLeavesTheQueueEnded) {
  // GONE marks an answer in which the job is missing from the queue. The answers are held as
  // int64_t so that -1 cannot equal any 32-bit status.
  constexpr std::int64_t GONE = -1;
  struct Case {
    std::string name;
    std::vector<std::int64_t> answers;
    JobState state;
    bool unfinished;
  } cases[] = {
      {"waiting", {SPOOLING, 0}, JobState::queued, true},
      {"left with nothing seen", {GONE}, JobState::printed, false},
      {"left after printing", {0, PRINTING, GONE}, JobState::printed, false},
      {"left after an error", {PRINTING, PRINTING | ERROR_ | OFFLINE, GONE}, JobState::failed, false},
      {"error, then going on, then left", {PRINTING | PAPEROUT, PRINTING, GONE}, JobState::printed, false},
      {"deleted", {PRINTING, DELETING}, JobState::canceled, false},
      {"queued, then left", {0, GONE}, JobState::printed, false},
      {"deleted after an error", {PRINTING | ERROR_, DELETING}, JobState::failed, false},
      {"printed and kept", {PRINTING, PRINTED | RETAINED}, JobState::printed, false},
  };
  // Leaving the queue counts as printed unless the last status seen showed trouble, which gives
  // failed. Going on after trouble clears it, and deleting after an error is failed rather than
  // canceled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFollow follow;
    follow.spooler_job = 3;
    for (const auto answer : c.answers) {
      // Each case's final answer is the one that ends the follow, so no answer may arrive after
      // that.
      ASSERT_TRUE(follow.unfinished) << "followed after it ended";
      if (answer == GONE) {
        // The flag is true for these Windows answers and false in the CUPS test below, where a
        // missing job ends differently.
        follow = follow_job(follow, nullptr, true);
      } else {
        // The job number 3 matches spooler_job, and the cast is only reached for real status
        // values, never GONE.
        const SpoolerJob seen = windows_job(3, static_cast<std::uint32_t>(answer), "");
        follow = follow_job(follow, &seen, true);
      }
    }
    EXPECT_EQ(follow.progress.state, c.state);
    EXPECT_EQ(follow.unfinished, c.unfinished);
  }
}

TEST(JobFollow, CupsStatesAndAForgottenJob) {
  JobFollow follow;
  follow.spooler_job = 5;
  SpoolerJob seen;
  seen.number = 5;
  seen.progress = JobProgress{JobState::printing, {"job-printing"}, "holding"};
  // Under CUPS the job's progress is taken as reported, and a printing job stays unfinished.
  follow = follow_job(follow, &seen, false);
  EXPECT_EQ(follow.progress, seen.progress);
  EXPECT_TRUE(follow.unfinished);

  seen.progress = JobProgress{JobState::failed, {"media-empty-error"}, "media-empty"};
  // A failed state ends the follow at once.
  const JobFollow failed = follow_job(follow, &seen, false);
  EXPECT_EQ(failed.progress, seen.progress);
  EXPECT_FALSE(failed.unfinished);

  // A scheduler keeps ended jobs: one it no longer shows has been forgotten, not printed.
  const JobFollow forgotten = follow_job(follow, nullptr, false);
  EXPECT_EQ(forgotten.progress.state, JobState::unknown);
  EXPECT_FALSE(forgotten.unfinished);
}

// The number is the text after the printer's name and a '-', and it must be all digits that fit in
// 32 bits. Otherwise the result is 0: "A-1-5" of "A" leaves "1-5", and 4294967296 overflows.
TEST(SpoolerJobNumber, FromTheIdentifierOfItsPrinter) {
  struct Case {
    std::string id;
    std::string printer;
    std::uint32_t number;
  } cases[] = {
      {"Zebra ZD420-17", "Zebra ZD420", 17}, {"A-1-5", "A-1", 5},  {"A-1-5", "A", 0},
      {"Zebra-", "Zebra", 0},               {"Zebra-x1", "Zebra", 0}, {"Other-3", "Zebra", 0},
      {"Zebra-4294967295", "Zebra", 4294967295u}, {"Zebra-4294967296", "Zebra", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(spooler_job_number(c.id, c.printer), c.number) << c.id << " of " << c.printer;
}

// State "5" is stopped, while 3 and 4 are idle. The reasons offline, offline-report and
// offline-warning stop a queue, but offline-something and media-empty-error do not.
// Connecting-to-device stops it only after more than 30 seconds.
TEST(CupsQueueState, StoppedWhenTheSchedulerStoppedItOrItsDeviceIsUnreachable) {
  using std::chrono::seconds;
  struct Case {
    std::string printer_state;
    std::string reasons;
    seconds connecting_for;
    std::string state;
  } cases[] = {
      {"3", "none", seconds(0), "idle"},
      {"4", "none", seconds(0), "idle"},
      {"5", "none", seconds(0), "stopped"},
      {"5", "paused", seconds(0), "stopped"},
      {"4", "offline-report", seconds(0), "stopped"},
      {"3", "offline", seconds(0), "stopped"},
      {"3", "media-empty-error,offline-warning", seconds(0), "stopped"},
      {"3", "offline-something", seconds(0), "idle"},
      {"3", "media-empty-error", seconds(0), "idle"},
      {"4", "connecting-to-device", seconds(30), "idle"},
      {"4", "connecting-to-device", seconds(31), "stopped"},
      {"4", "none,connecting-to-device-report", seconds(45), "stopped"},
      {"4", "none", seconds(45), "idle"},
      {"", "", seconds(0), "idle"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cups_queue_state(c.printer_state, c.reasons, c.connecting_for), c.state)
        << c.printer_state << " " << c.reasons << " " << c.connecting_for.count();
  }
  // The keyword is found anywhere in the comma-separated list, even after another reason.
  EXPECT_TRUE(cups_reasons_connecting("offline-report,connecting-to-device"));
  EXPECT_FALSE(cups_reasons_connecting("offline-report"));
}

}  // namespace
}  // namespace corvane
