#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/windows/text.hpp"

namespace corvane {
namespace {

class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  HANDLE* out() {
    reset();
    return &h_;
  }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Our pipe ends are inheritable from marking until closing. A child started in that window by code
// that does not list its handles (a library's, say) would inherit them and keep them open, so our
// reads would never end: marking, starting and closing happen under one lock.
std::mutex spawn_mutex;

// The list of handles a child may inherit, for STARTUPINFOEXW. Everything else stays with the agent:
// above all its sockets, which are inheritable (Winsock creates them so) and would otherwise keep the
// listening ports bound for as long as a hung child lives.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  // False, with the system's error, when the list could not be made.
  bool set(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != FALSE;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list, which points at it
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

void drain(HANDLE pipe, std::string& sink) {
  char buffer[65536];
  DWORD got = 0;
  // At the end of the data ReadFile fails with ERROR_BROKEN_PIPE.
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink.append(buffer, got);
}

// The pipes for a child's standard output and error, none of their ends inheritable yet: the write
// ends are made so under the spawn lock, for that child alone.
result<ok_t> make_output_pipes(Handle& out_read, Handle& out_write, Handle& err_read, Handle& err_write) {
  SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (!CreatePipe(out_read.out(), out_write.out(), &plain, 0)) return fail(os_error_text(GetLastError()));
  if (!CreatePipe(err_read.out(), err_write.out(), &plain, 0)) return fail(os_error_text(GetLastError()));
  return ok_t{};
}

std::wstring command_line_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return to_utf16(windows_command_line(argv));
}

}  // namespace

result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args) {
  Handle out_read, out_write, err_read, err_write;
  if (auto made = make_output_pipes(out_read, out_write, err_read, err_write); !made) return fail(made.error());
  std::wstring command_line = command_line_of(program, args);

  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(spawn_mutex);
    // The child gets a copy of our standard input, which may itself not be inheritable.
    Handle input;
    HANDLE own_input = GetStdHandle(STD_INPUT_HANDLE);
    if (own_input != nullptr && own_input != INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), own_input, GetCurrentProcess(), input.out(), 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      input.reset();
    }
    SetHandleInformation(out_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(err_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    // Only the three standard handles go to the child; the list may name only inheritable handles,
    // so our own input goes in only as the inheritable copy.
    std::vector<HANDLE> inherited{out_write.get(), err_write.get()};
    if (input.get() != nullptr) inherited.push_back(input.get());
    InheritedHandles handles;
    if (!handles.set(std::move(inherited))) return fail(os_error_text(GetLastError()));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get() != nullptr ? input.get() : own_input;
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = handles.get();
    BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                                  nullptr, nullptr, &startup.StartupInfo, &info);
    DWORD why = GetLastError();
    // Only the child may hold the write ends now, or the reads below would never end.
    out_write.reset();
    err_write.reset();
    if (!started) return fail(os_error_text(why));
  }
  Handle process;
  process.reset(info.hProcess);
  CloseHandle(info.hThread);

  // Anonymous pipes have no overlapped reads: standard error gets a thread of its own.
  ProcessOutput output;
  std::thread err_reader;
  std::string reader_failure;
  try {
    err_reader = std::thread([&] { drain(err_read.get(), output.err); });
  } catch (const std::system_error& e) {
    reader_failure = e.what();
    // Without readers the child would block on a full pipe; closed pipes make its writes fail instead.
    out_read.reset();
    err_read.reset();
  }
  if (err_reader.joinable()) {
    drain(out_read.get(), output.out);
    err_reader.join();
  }

  WaitForSingleObject(process.get(), INFINITE);
  if (!reader_failure.empty()) return fail("could not read the output of " + program + ": " + reader_failure);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(os_error_text(GetLastError()));
  output.exit_code = static_cast<int>(code);
  return output;
}

namespace {

// The child's standard error as run_bounded_process keeps it: the start, the rest read and dropped so
// that the child never blocks on a full pipe.
void drain_bounded(HANDLE pipe, std::string& sink) {
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    if (sink.size() < BOUNDED_ERROR_BYTES) sink.append(buffer, std::min<std::size_t>(got, BOUNDED_ERROR_BYTES - sink.size()));
  }
}

// A job object that holds one child to `limits`: its memory, no processes of its own (a renderer
// starts none), no error dialog that would wait for a click, and the child killed when the agent lets
// go of the job, whether it meant to or was itself ended.
result<ok_t> limit_job(HANDLE job, const ProcessLimits& limits) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  info.BasicLimitInformation.ActiveProcessLimit = 1;
  if (limits.memory_bytes > 0) {
    info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memory_bytes);
  }
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return fail(os_error_text(GetLastError()));
  }
  return ok_t{};
}

}  // namespace

result<BoundedOutput> run_bounded_process(const std::string& program, const std::vector<std::string>& args,
                                          const ProcessLimits& limits, const OutputSink& sink) {
  Handle job;
  job.reset(CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return fail(os_error_text(GetLastError()));
  if (auto limited = limit_job(job.get(), limits); !limited) return fail(limited.error());

  Handle out_read, out_write, err_read, err_write;
  if (auto made = make_output_pipes(out_read, out_write, err_read, err_write); !made) return fail(made.error());
  std::wstring command_line = command_line_of(program, args);
  std::wstring path = to_utf16(program);

  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(spawn_mutex);
    // Standard input is empty: the null device, opened inheritable for the child alone.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle input;
    input.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                            0, nullptr));
    if (input.get() == INVALID_HANDLE_VALUE) return fail(os_error_text(GetLastError()));
    SetHandleInformation(out_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(err_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    InheritedHandles handles;
    if (!handles.set({input.get(), out_write.get(), err_write.get()})) return fail(os_error_text(GetLastError()));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = handles.get();
    // Suspended until it is in the job, so that not one instruction runs unbounded; no console window
    // of its own (the agent has none to lend it). A program named by its path is started from there
    // alone, without the search order that a bare name goes through.
    const bool has_path = program.find_first_of("\\/:") != std::string::npos;
    BOOL started = CreateProcessW(has_path ? path.c_str() : nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                  EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr,
                                  nullptr, &startup.StartupInfo, &info);
    DWORD why = GetLastError();
    out_write.reset();
    err_write.reset();
    if (!started) return fail(os_error_text(why));
  }
  Handle process, thread;
  process.reset(info.hProcess);
  thread.reset(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD why = GetLastError();
    TerminateProcess(process.get(), 1);
    return fail(os_error_text(why));
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD why = GetLastError();
    TerminateJobObject(job.get(), 1);
    return fail(os_error_text(why));
  }
  thread.reset();

  // Ends the child (and with it its pipes, so that the reads below end) once its time is up or it has
  // ended by itself, whichever is first; an event lets the reader end the wait early.
  BoundedOutput output;
  std::atomic<bool> timed_out{false};
  std::thread err_reader, watchdog;
  try {
    err_reader = std::thread([&] { drain_bounded(err_read.get(), output.err); });
    watchdog = std::thread([&] {
      const DWORD wait = limits.time.count() > 0 ? static_cast<DWORD>(limits.time.count()) : INFINITE;
      if (WaitForSingleObject(process.get(), wait) == WAIT_TIMEOUT) {
        timed_out = true;
        TerminateJobObject(job.get(), 1);
      }
    });
  } catch (const std::system_error& e) {
    TerminateJobObject(job.get(), 1);
    if (err_reader.joinable()) err_reader.join();
    return fail("could not read the output of " + program + ": " + e.what());
  }

  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(out_read.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    if (!sink(std::string_view(buffer, got))) {
      output.stopped = true;
      TerminateJobObject(job.get(), 1);
      break;
    }
  }
  // A stopped child's remaining output is not read: closing our end makes its writes fail.
  out_read.reset();
  watchdog.join();
  err_reader.join();
  output.timed_out = timed_out && !output.stopped;
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(os_error_text(GetLastError()));
  output.exit_code = static_cast<int>(code);
  return output;
}

}  // namespace corvane
