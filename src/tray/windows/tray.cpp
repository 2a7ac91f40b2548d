// The tray on Windows: a notification-area icon (Shell_NotifyIconW) owned by a hidden window, a popup
// menu opened at the mouse on a left or right click, and a GetMessage loop on the main thread.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "common/console.hpp"
#include "common/fatal.hpp"
#include "common/process.hpp"
#include "common/windows/text.hpp"
#include "tray/tray.hpp"

namespace corvane {
namespace {

constexpr UINT WM_TRAY_ICON = WM_APP + 1;
constexpr UINT WM_TRAY_STATUS = WM_APP + 2;  // posted by the server side's report
constexpr UINT TRAY_ICON_ID = 1;
constexpr UINT FIRST_ITEM_ID = 100;  // menu item identifiers: FIRST_ITEM_ID + position
// Started from the Run key, the agent often comes up before the taskbar, and the icon cannot be added
// yet. It is added when the taskbar announces itself ("TaskbarCreated") or at a retry each second;
// if it still cannot be added after this long, that is final.
constexpr UINT_PTR ADD_RETRY_TIMER = 1;
constexpr UINT ADD_RETRY_MS = 1000;
constexpr ULONGLONG ADD_WAIT_MS = 60'000;

// The tray's state, on the main thread only.
MenuEventQueue events;
HMENU menu = nullptr;
NOTIFYICONDATAW icon_data{};
UINT taskbar_created = 0;
UINT status_item_id = 0;
bool icon_shown = false;
ULONGLONG first_add_failed_at = 0;

// The tooltip and the status line from current_tray_status.
void set_tooltip(const std::string& text) {
  const std::wstring tip = to_utf16(text);
  std::fill(std::begin(icon_data.szTip), std::end(icon_data.szTip), L'\0');
  tip.copy(icon_data.szTip, std::size(icon_data.szTip) - 1);  // the rest stays zero
}

void show_status() {
  const std::string text = current_tray_status();
  const std::wstring label = to_utf16(text);
  ModifyMenuW(menu, status_item_id, MF_BYCOMMAND | MF_STRING | MF_GRAYED, status_item_id, label.c_str());
  set_tooltip(text);
  // Until the icon is added, the tooltip waits in icon_data for the add.
  if (icon_shown) Shell_NotifyIconW(NIM_MODIFY, &icon_data);
}

// A 32-bit icon with its alpha from the pixels; the mask is unused by a 32-bit colour image.
HICON make_icon() {
  const auto pixels = icon_pixels();
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = TRAY_ICON_SIDE;
  header.bV5Height = -TRAY_ICON_SIDE;  // top row first, as the pixels come
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  const DWORD colour_error = GetLastError();
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  if (colour == nullptr || bits == nullptr) fatal("tray icon: " + os_error_text(colour_error));
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {  // RGBA to the bitmap's BGRA
    out[i] = pixels[i + 2];
    out[i + 1] = pixels[i + 1];
    out[i + 2] = pixels[i];
    out[i + 3] = pixels[i + 3];
  }
  HBITMAP mask = CreateBitmap(TRAY_ICON_SIDE, TRAY_ICON_SIDE, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  const DWORD icon_error = GetLastError();
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  if (icon == nullptr) fatal("tray icon: " + os_error_text(icon_error));
  return icon;
}

void show_menu(HWND window) {
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere; the empty message
  // afterwards lets a second click on the icon work at once.
  SetForegroundWindow(window);
  TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, at.x, at.y, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_TRAY_ICON) {
    // The classic notification messages: one button-up per click, so the menu opens once.
    const auto mouse = static_cast<UINT>(lparam);
    if (mouse == WM_LBUTTONUP || mouse == WM_RBUTTONUP) show_menu(window);
    return 0;
  }
  if (message == WM_TRAY_STATUS) {
    show_status();
    return 0;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    events.push_back(LOWORD(wparam));
    return 0;
  }
  if (taskbar_created != 0 && message == taskbar_created) {
    // The taskbar came up for the first time, or was restarted and forgot the icon.
    if (Shell_NotifyIconW(NIM_ADD, &icon_data)) {
      if (!icon_shown) KillTimer(window, ADD_RETRY_TIMER);
      icon_shown = true;
    }
    return 0;
  }
  if (message == WM_TIMER && wparam == ADD_RETRY_TIMER) {
    if (icon_shown || Shell_NotifyIconW(NIM_ADD, &icon_data)) {
      icon_shown = true;
      KillTimer(window, ADD_RETRY_TIMER);
    } else if (GetTickCount64() - first_add_failed_at >= ADD_WAIT_MS) {
      fatal("build tray icon: " + os_error_text(GetLastError()));
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_window() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = window_proc;
  cls.hInstance = instance;
  cls.lpszClassName = L"CorvaneTrayWindow";
  if (RegisterClassExW(&cls) == 0) fatal("build tray icon: " + os_error_text(GetLastError()));
  // A hidden top-level window rather than a message-only one: only those hear "TaskbarCreated".
  HWND window = CreateWindowExW(0, cls.lpszClassName, L"Corvane Print Bridge", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, instance, nullptr);
  if (window == nullptr) fatal("build tray icon: " + os_error_text(GetLastError()));
  return window;
}

}  // namespace

void open_url(const std::string& url) {
  // The system's cmd by its full path, not searched for: the search would look in the current
  // folder first. No console of its own and none shared with the agent, so nothing flashes up and
  // nothing of cmd's is written to the agent's console; no handles are inherited.
  wchar_t system[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return;
  std::wstring program = std::wstring(system, n) + L"\\cmd.exe";
  std::wstring command_line = to_utf16(windows_command_line({"cmd", "/C", "start", "", url}));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                     nullptr, &startup, &child)) {
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
}

void run_tray(std::uint16_t http_port) {
  // The message queue of this thread is the event loop; it exists once the window does.
  HWND window = make_window();
  taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

  TrayHandler handler = make_tray_handler(http_port);

  // PostMessageW may be called from any thread. Registered before the status is first read, so a
  // report in between is shown too.
  on_tray_status_change([window] { PostMessageW(window, WM_TRAY_STATUS, 0, 0); });
  const std::string status = current_tray_status();

  menu = CreatePopupMenu();
  if (menu == nullptr) fatal("build tray icon: " + os_error_text(GetLastError()));
  UINT position = 0;
  for (const MenuEntry& entry : tray_menu()) {
    const UINT id = FIRST_ITEM_ID + position++;
    BOOL added = FALSE;
    if (entry.separator) {
      added = AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      const std::wstring text = to_utf16(entry.text == TRAY_STATUS_TEXT ? std::string_view(status) : entry.text);
      if (entry.text == TRAY_STATUS_TEXT) status_item_id = id;
      added = AppendMenuW(menu, MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), id, text.c_str());
      assign_menu_item(handler, entry.action, id);
    }
    if (!added) fatal("build tray icon: " + os_error_text(GetLastError()));
  }

  icon_data.cbSize = sizeof icon_data;
  icon_data.hWnd = window;
  icon_data.uID = TRAY_ICON_ID;
  icon_data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  icon_data.uCallbackMessage = WM_TRAY_ICON;
  icon_data.hIcon = make_icon();
  set_tooltip(status);
  icon_shown = Shell_NotifyIconW(NIM_ADD, &icon_data) != FALSE;
  if (!icon_shown) {
    const DWORD error = GetLastError();
    first_add_failed_at = GetTickCount64();
    if (SetTimer(window, ADD_RETRY_TIMER, ADD_RETRY_MS, nullptr) == 0) fatal("build tray icon: " + os_error_text(error));
    console_err("tray icon not added yet (" + os_error_text(error) + "); waiting for the taskbar");
  }

  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);  // sleeps until the next message
    if (got == -1) fatal("tray event loop: " + os_error_text(GetLastError()));
    if (got == 0) quit_now();  // nothing posts WM_QUIT; were it posted, the loop's end is the process's
    TranslateMessage(&message);
    DispatchMessageW(&message);
    handle_menu_events(events, handler);
  }
}

}  // namespace corvane
