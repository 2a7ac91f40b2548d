#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "printers/spooler.hpp"
#include "common/windows/text.hpp"

namespace corvane {
namespace {

// The portable mapping of a job's Status bits (windows_job) names them by these values.
static_assert(JOB_STATUS_PAUSED == 0x0001 && JOB_STATUS_ERROR == 0x0002 && JOB_STATUS_DELETING == 0x0004 &&
              JOB_STATUS_SPOOLING == 0x0008 && JOB_STATUS_PRINTING == 0x0010 && JOB_STATUS_OFFLINE == 0x0020 &&
              JOB_STATUS_PAPEROUT == 0x0040 && JOB_STATUS_PRINTED == 0x0080 && JOB_STATUS_DELETED == 0x0100 &&
              JOB_STATUS_BLOCKED_DEVQ == 0x0200 && JOB_STATUS_USER_INTERVENTION == 0x0400 &&
              JOB_STATUS_RESTART == 0x0800 && JOB_STATUS_COMPLETE == 0x1000);

// The most jobs read from one queue in one query. A queue holding more cannot tell which asked job
// has left, so such an answer is an error.
constexpr DWORD MAX_QUEUE_JOBS = 1000;
// The most the answer for those jobs may take: their status texts are the drivers' own.
constexpr DWORD MAX_QUEUE_BYTES = 4 * 1024 * 1024;

// One printer handle of the Windows spooler. The last-error value is read at once after a failed
// call, before anything else can overwrite it.
class WindowsSpooler final : public Spooler {
 public:
  ~WindowsSpooler() override { close(); }

  bool open(const std::string& printer) override {
    std::wstring name = to_utf16(printer);  // NUL-terminated by std::wstring
    HANDLE handle = nullptr;
    if (!OpenPrinterW(name.data(), &handle, nullptr)) return failed();
    handle_ = handle;
    return true;
  }

  std::uint32_t start_doc(std::uint32_t /*pages*/) override {
    wchar_t doc_name[] = L"Corvane Label";
    wchar_t data_type[] = L"RAW";
    DOC_INFO_1W info{};
    info.pDocName = doc_name;
    info.pOutputFile = nullptr;
    info.pDatatype = data_type;
    DWORD job = StartDocPrinterW(handle_, 1, reinterpret_cast<LPBYTE>(&info));
    if (job == 0) failed();
    return job;
  }

  bool start_page() override { return StartPagePrinter(handle_) || failed(); }

  bool write(std::string_view data, std::uint32_t& written) override {
    written = 0;
    if (data.size() > std::numeric_limits<DWORD>::max()) return false;
    DWORD count = 0;
    BOOL ok = WritePrinter(handle_, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()), &count);
    written = count;
    return ok != FALSE;
  }

  bool end_page() override { return EndPagePrinter(handle_) || failed(); }

  bool end_doc() override { return EndDocPrinter(handle_) || failed(); }

  void close() override {
    if (handle_ == nullptr) return;
    ClosePrinter(handle_);
    handle_ = nullptr;
  }

  std::string last_error_text() override { return os_error_text(last_error_); }

 private:
  bool failed() {
    last_error_ = GetLastError();
    return false;
  }

  HANDLE handle_ = nullptr;
  DWORD last_error_ = 0;
};

// Queue queries, each on a printer handle of its own: the watcher asks a queue at most twice a
// second, and less often while nothing changes there.
class WindowsQueueQuery final : public QueueQuery {
 public:
  // One EnumJobsW of level 1 over the first MAX_QUEUE_JOBS positions, on a handle of its own, read
  // for the asked jobs. The spooler removes a job once it has ended, so the asked jobs it no longer
  // lists have ended.
  result<QueueJobs> jobs(const std::string& printer, const std::vector<std::uint32_t>& numbers) override {
    QueueJobs answer;
    answer.ended_jobs_leave = true;
    if (numbers.empty()) return answer;
    std::wstring name = to_utf16(printer);
    HANDLE handle = nullptr;
    if (!OpenPrinterW(name.data(), &handle, nullptr)) return fail("OpenPrinter failed: " + os_error_text(GetLastError()));
    std::vector<BYTE> buffer;
    DWORD needed = 0;
    DWORD count = 0;
    BOOL ok = FALSE;
    // The queue may grow between asking for the size and reading; a few tries are enough.
    for (int attempt = 0; attempt < 4; ++attempt) {
      ok = EnumJobsW(handle, 0, MAX_QUEUE_JOBS, 1, buffer.empty() ? nullptr : buffer.data(),
                     static_cast<DWORD>(buffer.size()), &needed, &count);
      if (ok || GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) break;
      if (needed > MAX_QUEUE_BYTES) {
        ClosePrinter(handle);
        return fail("EnumJobs: the queue's answer is larger than " + std::to_string(MAX_QUEUE_BYTES) + " bytes");
      }
      buffer.resize(needed);
    }
    const DWORD error = ok ? 0 : GetLastError();
    ClosePrinter(handle);
    if (!ok) return fail("EnumJobs failed: " + os_error_text(error));
    if (count >= MAX_QUEUE_JOBS) return fail("EnumJobs: more than " + std::to_string(MAX_QUEUE_JOBS) + " jobs waiting");
    const auto* listed = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
      const JOB_INFO_1W& job = listed[i];
      if (std::find(numbers.begin(), numbers.end(), job.JobId) == numbers.end()) continue;
      answer.jobs.push_back(windows_job(job.JobId, job.Status, job.pStatus != nullptr ? to_utf8(job.pStatus) : ""));
    }
    return answer;
  }
};

}  // namespace

std::unique_ptr<Spooler> make_system_spooler() { return std::make_unique<WindowsSpooler>(); }
std::shared_ptr<QueueQuery> make_system_queue_query() { return std::make_shared<WindowsQueueQuery>(); }

}  // namespace corvane
