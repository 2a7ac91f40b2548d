#pragma once
// The printing path below the runtime: the spooler seam and print_raw, plain blocking code with no
// asynchronous parts, so that the Windows spooler can be built and tested on its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "documents/documents.hpp"
#include "jobs/jobs.hpp"

namespace corvane {

// What a spooler may show of a job beyond its state, remembered by whoever follows the job: a
// spooler that drops ended jobs from its queue (Windows) tells how one ended only through them.
enum JobMark : std::uint32_t {
  JOB_MARK_TROUBLE = 1,  // an error of the job or its printer (error, offline, out of paper, ...)
  JOB_MARK_REMOVAL = 2,  // being deleted, or deleted
  JOB_MARK_DONE = 4,     // printed, or sent whole to the printer
};

// One job as the spooler shows it at the moment of a query.
struct SpoolerJob {
  std::uint32_t number = 0;
  JobProgress progress;
  std::uint32_t marks = 0;  // JobMark bits seen now
};

// The answer to one query about some jobs of one queue.
struct QueueJobs {
  std::vector<SpoolerJob> jobs;  // those of the asked jobs that the spooler still shows
  // Windows removes a job from its queue once it has ended, so an asked job missing from `jobs` has
  // ended; CUPS keeps ended jobs for a while, so one missing there has been forgotten.
  bool ended_jobs_leave = false;
};

// The seven spooler operations and the last error, for one printer handle. One object serves one
// print on one blocking worker and is never shared. After a successful open the handle stays valid
// until close, whatever fails in between.
class Spooler {
 public:
  virtual ~Spooler() = default;
  virtual bool open(const std::string& printer) = 0;
  // Starts the RAW document "Corvane Label" that will hold `pages` pages; gives the spooler's job
  // number, 0 on failure. Windows needs no page count; CUPS sends each page as one document of the
  // job and must mark the last one when it starts it.
  virtual std::uint32_t start_doc(std::uint32_t pages) = 0;
  virtual bool start_page() = 0;
  // Writes the whole payload in one call; `written` is what the spooler says it took.
  virtual bool write(std::string_view data, std::uint32_t& written) = 0;
  virtual bool end_page() = 0;
  virtual bool end_doc() = 0;
  virtual void close() = 0;
  // Before start_doc: the document is not RAW but of this MIME type, for the queue to render itself
  // (CUPS: the document-format of each Send-Document). A spooler without such documents ignores it;
  // print_document is then its own.
  virtual void set_document_format(std::string_view mime_type) { (void)mime_type; }
  // The text for the error of the call that just failed (Windows: os_error_text of GetLastError; CUPS: CUPS's reason).
  virtual std::string last_error_text() = 0;
};

// Queries about a queue's jobs, which need no print's handle. Thread-safe: queries about several
// queues run at once.
class QueueQuery {
 public:
  virtual ~QueueQuery() = default;
  // One query to the spooler about the jobs with these numbers on `printer` (CUPS: one Get-Jobs;
  // Windows: one EnumJobs of level 1 over a fixed range of positions), whatever their count. The
  // error is why the spooler could not be asked, or why its answer was refused (too large, too slow).
  virtual result<QueueJobs> jobs(const std::string& printer, const std::vector<std::uint32_t>& numbers) = 0;
};

using SpoolerFactory = std::function<std::unique_ptr<Spooler>()>;

// The platform's spooler, and its queue queries.
std::unique_ptr<Spooler> make_system_spooler();
std::shared_ptr<QueueQuery> make_system_queue_query();

// Blocking: one document of `copies` pages through `spooler`; gives "<printer>-<job number>".
result<std::string> print_raw(Spooler& spooler, const std::string& printer, std::string_view data,
                              std::uint32_t copies);

// Blocking: a PDF or PNG for a printer that is not a label printer, printed the system's way; gives
// "<printer>-<job number>" as print_raw does.
// - CUPS (printers/cups): the document's bytes with document-format application/pdf or image/png, one
//   document per copy; the queue's filters render them, and a raw queue passes them through.
// - Windows (printers/windows): through the printer's driver, each page rendered (render_pdf, read_png)
//   at the driver's resolution and drawn with GDI, scaled to the printable area; a PDF is refused with
//   NO_RENDERER when the renderer is not installed.
result<std::string> print_document(Spooler& spooler, const std::string& printer, DocumentKind kind,
                                   std::string_view document, std::uint32_t copies);

// The spooler's job number in an identifier that print_raw gave for `printer`; 0 when it has none.
std::uint32_t spooler_job_number(std::string_view job_id, std::string_view printer);

// A job of a Windows queue as EnumJobs level 1 shows it: its Status bits (JOB_STATUS_*) and status
// text. Portable, so that the mapping is tested everywhere.
SpoolerJob windows_job(std::uint32_t number, std::uint32_t status, std::string status_text);

// What a followed job has become after one query: `seen` is the job in the answer, or null when the
// answer left it out. Gives the new follow state (progress, marks, still unfinished or not).
JobFollow follow_job(const JobFollow& before, const SpoolerJob* seen, bool ended_jobs_leave);

}  // namespace corvane
