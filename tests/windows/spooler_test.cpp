// The Windows spooler under print_raw: the error text of an unknown printer, and a real RAW job
// through winspool into a raw queue of a throw-away cupsd (under Wine the spooler hands jobs to the
// scheduler that CUPS_SERVER names; scripts/test-windows.sh sets it up).
#include <gtest/gtest.h>
#include <windows.h>
#include <winspool.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/windows/text.hpp"
#include "printers/spooler.hpp"
#include "windows_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The system spooler with every call recorded. Right after the document has started, it looks the job
// up through a handle of its own, to see what the spooler made of the document information.
class RecordingSpooler final : public Spooler {
 public:
  std::vector<std::string> calls;
  std::uint32_t job_number = 0;
  std::wstring job_document;  // as the spooler lists the job
  std::wstring job_datatype;

  bool open(const std::string& printer) override {
    calls.push_back("open");
    printer_ = printer;
    return inner_->open(printer);
  }
  std::uint32_t start_doc(std::uint32_t pages) override {
    calls.push_back("start_doc");
    job_number = inner_->start_doc(pages);
    if (job_number != 0) look_up_job();
    return job_number;
  }
  bool start_page() override { return record("start_page", inner_->start_page()); }
  bool write(std::string_view data, std::uint32_t& written) override {
    return record("write " + std::to_string(data.size()), inner_->write(data, written));
  }
  bool end_page() override { return record("end_page", inner_->end_page()); }
  bool end_doc() override { return record("end_doc", inner_->end_doc()); }
  void close() override {
    calls.push_back("close");
    inner_->close();
  }
  std::string last_error_text() override { return inner_->last_error_text(); }

 private:
  bool record(const std::string& call, bool ok) {
    calls.push_back(call);
    return ok;
  }

  void look_up_job() {
    std::wstring name = to_utf16(printer_);
    HANDLE printer = nullptr;
    if (!OpenPrinterW(name.data(), &printer, nullptr)) return;
    DWORD need = 0;
    GetJobW(printer, job_number, 1, nullptr, 0, &need);
    std::vector<BYTE> buffer(need);
    if (need != 0 && GetJobW(printer, job_number, 1, buffer.data(), need, &need)) {
      const auto* info = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
      if (info->pDocument != nullptr) job_document = info->pDocument;
      if (info->pDatatype != nullptr) job_datatype = info->pDatatype;
    }
    ClosePrinter(printer);
  }

  std::string printer_;
  std::unique_ptr<Spooler> inner_ = make_system_spooler();
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string required_env(const wchar_t* name) {
  auto value = test::get_env(name);
  return value ? to_utf8(*value) : std::string();
}

TEST(WindowsSpooler, UnknownPrinterFailsAtOpenWithTheSystemsMessageAndItsHresult) {
  RecordingSpooler spooler;
  auto printed = print_raw(spooler, "corvane-no-such-printer", "^XA^XZ", 1);
  ASSERT_FALSE(printed);
  const std::string& text = printed.error();
  const std::string prefix = "OpenPrinter failed: ";
  const std::string suffix = " (0x80070709)";  // ERROR_INVALID_PRINTER_NAME; the wording is the system's
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  ASSERT_TRUE(text.ends_with(suffix)) << text;
  const std::string message = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  EXPECT_FALSE(message.empty()) << text;
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
  // No handle, so nothing to close and nothing else called.
  EXPECT_EQ(spooler.calls, std::vector<std::string>{"open"});
}

TEST(WindowsSpooler, ErrorTextsCarryTheSystemsMessageOrTheHresultAlone) {
  struct Case {
    std::uint32_t last_error;
    std::string suffix;  // what ends the text, or the whole text
    bool has_message;    // the system's message, which varies by system and language
  } cases[] = {
      {ERROR_INVALID_PRINTER_NAME, " (0x80070709)", true},
      {ERROR_ACCESS_DENIED, " (0x80070005)", true},
      // A failed call that set no error: not the system's "completed successfully".
      {ERROR_SUCCESS, "the system gave no reason (0x00000000)", false},
      {0x3FFF, "0x80073FFF", false},  // no message for this code: the HRESULT alone
  };
  for (const auto& c : cases) {
    const std::string text = os_error_text(c.last_error);
    if (c.has_message) {
      EXPECT_TRUE(text.ends_with(c.suffix)) << c.last_error << ": " << text;
      EXPECT_GT(text.size(), c.suffix.size()) << c.last_error << ": " << text;
      EXPECT_EQ(text.find_first_of("\r\n\t"), std::string::npos) << c.last_error << ": " << text;
    } else {
      EXPECT_EQ(text, c.suffix) << c.last_error;
    }
  }
}

// Two copies make one document of two pages, each holding the whole payload; the queue's device
// receives the payload twice, byte for byte.
TEST(WindowsSpooler, RawJobOfTwoCopiesReachesTheQueueWithThePayloadTwice) {
  const std::string printer = required_env(L"CORVANE_TEST_RAW_PRINTER");
  const std::string capture = required_env(L"CORVANE_TEST_CAPTURE_DIR");
  ASSERT_FALSE(printer.empty() || capture.empty())
      << "CORVANE_TEST_RAW_PRINTER and CORVANE_TEST_CAPTURE_DIR name a raw queue and the folder its device "
         "writes to; scripts/test-windows.sh sets them";
  const fs::path capture_dir = fs::path(to_utf16(capture));

  const std::string payload = std::string("^XA^FO50,50^A0N,40,40^FDCorvane \xC3\xA9tiquette^FS^XZ\r\n") +
                              std::string("\x00\x01\x7F\x80\xFE\xFF\n", 7);
  RecordingSpooler spooler;
  auto printed = print_raw(spooler, printer, payload, 2);
  ASSERT_TRUE(printed) << printed.error();

  const std::string write = "write " + std::to_string(payload.size());
  EXPECT_EQ(spooler.calls, (std::vector<std::string>{"open", "start_doc", "start_page", write, "end_page",
                                                     "start_page", write, "end_page", "end_doc", "close"}));
  ASSERT_NE(spooler.job_number, 0u);
  EXPECT_EQ(*printed, printer + "-" + std::to_string(spooler.job_number));
  EXPECT_EQ(spooler.job_document, L"Corvane Label");
  // Wine's job list does not keep the data type of a job.
  if (!test::running_under_wine()) {
    EXPECT_EQ(spooler.job_datatype, L"RAW");
  }

  // The device writes job-<id>.bin (and .meta) under their final names only when complete.
  fs::path job_file;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (job_file.empty() && std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(capture_dir, ec)) {
      const auto name = entry.path().filename().wstring();
      if (name.starts_with(L"job-") && name.ends_with(L".bin")) job_file = entry.path();
    }
    if (job_file.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(job_file.empty()) << "no job reached the queue's device in " << capture;
  EXPECT_EQ(read_file(job_file), payload + payload);
  fs::path meta = job_file;
  meta.replace_extension(L".meta");
  EXPECT_NE(read_file(meta).find("title=Corvane Label\n"), std::string::npos) << read_file(meta);
}

// A job followed through EnumJobs until it leaves the queue. Wine's EnumJobsW is a stub that fails
// every call: there the query must say so as an error (the watcher then reads the job unknown).
TEST(WindowsSpooler, JobIsFollowedThroughEnumJobsUntilItLeavesTheQueue) {
  const std::string printer = required_env(L"CORVANE_TEST_RAW_PRINTER");
  ASSERT_FALSE(printer.empty()) << "CORVANE_TEST_RAW_PRINTER names a raw queue; scripts/test-windows.sh sets it";
  RecordingSpooler spooler;
  auto printed = print_raw(spooler, printer, "^XA^FDfollowed^FS^XZ", 1);
  ASSERT_TRUE(printed) << printed.error();
  const std::uint32_t number = spooler_job_number(*printed, printer);
  ASSERT_EQ(number, spooler.job_number);

  if (test::running_under_wine()) {
    auto asked = make_system_queue_query()->jobs(printer, {number});
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().starts_with("EnumJobs failed: ")) << asked.error();
    return;
  }

  JobFollow follow;
  follow.spooler_job = number;
  std::vector<std::string> states;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (follow.unfinished && std::chrono::steady_clock::now() < give_up) {
    auto asked = make_system_queue_query()->jobs(printer, {number, number + 1000});
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_TRUE(asked->ended_jobs_leave);
    const SpoolerJob* seen = nullptr;
    for (const auto& job : asked->jobs) {
      EXPECT_EQ(job.number, number) << "a job that was not asked for";
      seen = &job;
    }
    follow = follow_job(follow, seen, asked->ended_jobs_leave);
    if (states.empty() || states.back() != job_state_name(follow.progress.state)) {
      states.emplace_back(job_state_name(follow.progress.state));
    }
    if (follow.unfinished) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(follow.unfinished) << "still in the queue after 60 s";
  EXPECT_EQ(follow.progress.state, JobState::printed);
  for (std::size_t i = 0; i + 1 < states.size(); ++i) {
    EXPECT_TRUE(states[i] == "queued" || states[i] == "printing") << states[i];
  }
}

TEST(WindowsSpooler, JobsOfAnUnknownPrinterCannotBeAsked) {
  auto asked = make_system_queue_query()->jobs("corvane-no-such-printer", {1});
  ASSERT_FALSE(asked);
  EXPECT_TRUE(asked.error().starts_with("OpenPrinter failed: ")) << asked.error();
  EXPECT_TRUE(asked.error().ends_with(" (0x80070709)")) << asked.error();
  // Nothing asked, nothing to open.
  auto nothing = make_system_queue_query()->jobs("corvane-no-such-printer", {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->jobs.empty());
}

}  // namespace
}  // namespace corvane
