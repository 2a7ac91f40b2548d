// A stand-in for the taskbar's notification area, for a desktop that has none (as at log-on, before
// the shell is up): it creates the window that Shell_NotifyIcon sends its requests to, announces
// itself with "TaskbarCreated" as the shell does when it starts, and accepts every request. Each
// request is appended to the file named on the command line as one line: "<message> <title of the
// requesting window>", message 0 being NIM_ADD.
//   stand_in_taskbar.exe LOG_FILE
#include <windows.h>

#include <cstdio>
#include <string>

#include "stand_in_text.hpp"

namespace {

const wchar_t* log_path = nullptr;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    wchar_t title[256] = L"";
    GetWindowTextW(reinterpret_cast<HWND>(wparam), title, 256);
    if (FILE* f = _wfopen(log_path, L"ab")) {
      std::fprintf(f, "%lu %s\n", static_cast<unsigned long>(data->dwData), utf8(title).c_str());
      std::fclose(f);
    }
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stand_in_taskbar LOG_FILE\n");
    return 2;
  }
  log_path = argv[1];
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = window_proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"Shell_TrayWnd";
  if (RegisterClassExW(&cls) == 0) return 1;
  HWND window = CreateWindowExW(0, cls.lpszClassName, nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                cls.hInstance, nullptr);
  if (window == nullptr) return 1;
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  std::printf("ready\n");
  std::fflush(stdout);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
