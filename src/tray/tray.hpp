#pragma once
// The notification-area icon and its menu. The icon's picture, the texts, the menu and what its
// entries do are decided here once; the platform front ends (windows/, linux/) only build the icon and
// menu from them, run the event loop and call `handle_menu_events` after every event they dispatch.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

// Shows the tray icon and runs the event loop on the calling thread, which must be the process's main
// thread. Never returns: the process ends inside it ("Quit Corvane", or a fatal error). Where there is
// no desktop to show an icon on (Linux: no display, one that cannot be opened, or no indicator library
// installed), it waits for ever, silently.
// `http_port` is the port the plain listener is told to use, for the console URL.
[[noreturn]] void run_tray(std::uint16_t http_port);

// ---------------------------------------------------------------------------------------------
// The platform-free model, public for the front ends and the tests.

inline constexpr int TRAY_ICON_SIDE = 32;
inline constexpr std::size_t TRAY_ICON_BYTES = TRAY_ICON_SIDE * TRAY_ICON_SIDE * 4;

// The icon, drawn by rule: 32 rows of 32 pixels, top row first, each red, green, blue, alpha; all opaque.
std::array<std::uint8_t, TRAY_ICON_BYTES> icon_pixels();

// UTF-8; the dash is U+2014. The tooltip and the menu's status line while the server side serves.
inline constexpr std::string_view TRAY_TOOLTIP = "Corvane \xE2\x80\x94 bridge online";
inline constexpr std::string_view TRAY_STATUS_TEXT = "Corvane \xE2\x80\x94 bridge online";

// The tooltip and status line: TRAY_STATUS_TEXT while serving (an empty reason), else
// "Corvane — not serving: " and why, e.g. "port 9110 is in use".
std::string tray_status_text(std::string_view not_serving_reason);

// The server side's end, reported from its thread: the tray stops claiming to be online and says why.
// Any thread; the first report stays (the server side ends once).
void report_not_serving(std::string reason);
// The status to show now: tray_status_text of the reported reason, if any.
std::string current_tray_status();
// The front end's wake-up after a report. Called on the reporting thread, so it must only hand the news
// to the tray's thread (a posted message, an idle callback), which then reads current_tray_status.
// Set once, before the front end reads the status for the first time.
void on_tray_status_change(std::function<void()> wake);

enum class MenuAction { none, open_console, open_dashboard, quit };

struct MenuEntry {
  bool separator = false;
  std::string_view text;  // empty for a separator
  bool enabled = false;
  MenuAction action = MenuAction::none;
};

// The six entries, top to bottom. No accelerators, check marks, icons, submenus or default entry.
const std::array<MenuEntry, 6>& tray_menu();

// "http://127.0.0.1:<port>/": the dashboard of the agent on the port it listens on.
std::string console_url(std::uint16_t http_port);
// The web application on the hosted service (a built-in setting).
std::string_view web_app_url();

// An item's identifier as the menu toolkit gives it; the events of a click carry it.
using MenuItemId = std::uintptr_t;

// Menu events waiting to be handled, oldest first. Filled by the toolkit's callbacks and emptied by
// `handle_menu_events`, both on the main thread.
using MenuEventQueue = std::deque<MenuItemId>;

struct TrayHandler {
  MenuItemId console = 0;
  MenuItemId dashboard = 0;
  MenuItemId quit = 0;
  std::string console_url;
  std::string dashboard_url;
  std::function<void(const std::string& url)> open_url;
  // Ends the process; a stand-in for tests may return, and then nothing after it is handled.
  std::function<void()> quit_process;
};

// The agent's handler for its dashboard port: the two URLs, the browser and the process's end; the item
// identifiers come from `assign_menu_item` as a front end builds its menu.
TrayHandler make_tray_handler(std::uint16_t http_port);
// Records `id` as the item of `action` (an entry with no action is not recorded).
void assign_menu_item(TrayHandler& handler, MenuAction action, MenuItemId id);

// The part of the event-loop handler that follows the wait: every menu event waiting now, in order of
// arrival. Identifiers other than the three kept ones are ignored.
void handle_menu_events(MenuEventQueue& queue, const TrayHandler& handler);

// Opens `url` in the user's default browser and returns at once; a failure is ignored silently.
// Linux: through the toolkit, so only once the tray is shown.
void open_url(const std::string& url);

// Ends the process at once with exit status 0: no threads are stopped and nothing is waited for.
[[noreturn]] void quit_now();

}  // namespace corvane
