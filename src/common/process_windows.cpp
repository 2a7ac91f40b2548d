#include <windows.h>

#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/windows_text.hpp"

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

}  // namespace

result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args) {
  Handle out_read, out_write, err_read, err_write;
  SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  if (!CreatePipe(out_read.out(), out_write.out(), &plain, 0)) return fail(os_error_text(GetLastError()));
  if (!CreatePipe(err_read.out(), err_write.out(), &plain, 0)) return fail(os_error_text(GetLastError()));

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring command_line = to_utf16(windows_command_line(argv));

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

}  // namespace corvane

namespace corvane {

// The Windows side of the bounded runner: a job object per child (memory limit, kill on close) and the
// time limit. Until it is built, bounded children cannot be started here, and callers say so.
result<BoundedOutput> run_bounded_process(const std::string& program, const std::vector<std::string>&,
                                          const ProcessLimits&, const OutputSink&) {
  return fail("cannot start " + program + " with bounds on this system");
}

}  // namespace corvane
