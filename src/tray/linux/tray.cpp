// The tray on a Linux desktop: a status-notifier indicator (an XEmbed icon where no status-notifier
// host runs) with a GTK menu, and the GLib main loop on the main thread. Without a display the agent
// runs headless and never loads the toolkit.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/fatal.hpp"
#include "tray/linux/toolkit.hpp"
#include "tray/tray.hpp"

namespace corvane {
namespace {

// Set once on the main thread before the loop runs; open_url is only called from that loop.
const Toolkit* toolkit = nullptr;
// What shows the status, for show_status on the main thread.
GtkWidget* status_item = nullptr;
AppIndicator* indicator = nullptr;

// An idle callback on the main thread, queued by the server side's report.
gboolean show_status(gpointer) {
  const std::string text = current_tray_status();
  if (status_item != nullptr) toolkit->gtk_menu_item_set_label(reinterpret_cast<GtkMenuItem*>(status_item), text.c_str());
  if (indicator != nullptr) toolkit->app_indicator_set_title(indicator, text.c_str());
  return G_SOURCE_REMOVE;
}

bool display_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) toolkit->g_error_free(error);
  return text;
}

// The indicator library takes its icon from a file, so the picture is written as a PNG into the
// user's private runtime folder, the same bytes on every start (renamed into place: a second agent
// never shows a half-written file).
std::string write_icon_file() {
  static const auto pixels = icon_pixels();  // the pixbuf borrows these bytes
  GdkPixbuf* pixbuf = toolkit->gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, TRAY_ICON_SIDE,
                                                        TRAY_ICON_SIDE, TRAY_ICON_SIDE * 4, nullptr, nullptr);
  if (pixbuf == nullptr) fatal("tray icon: the image could not be made from the pixels");
  const std::string folder = std::string(toolkit->g_get_user_runtime_dir()) + "/corvane-print-bridge";
  if (toolkit->g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    fatal("tray icon: cannot create " + folder);
  }
  const std::string path = folder + "/tray-icon.png";
  const std::string part = path + "." + std::to_string(getpid());
  GError* error = nullptr;
  if (!toolkit->gdk_pixbuf_savev(pixbuf, part.c_str(), "png", nullptr, nullptr, &error)) {
    fatal("tray icon: " + take_error(error));
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) fatal("tray icon: cannot write " + path);
  return path;
}

// The console holds the agent's own start-up and failure lines only; the toolkit's warnings (no
// session bus, no status-notifier host) are dropped.
GLogWriterOutput drop_log_message(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

void on_activate(GtkMenuItem* item, gpointer queue) {
  static_cast<MenuEventQueue*>(queue)->push_back(reinterpret_cast<MenuItemId>(item));
}

}  // namespace

void open_url(const std::string& url) {
  if (toolkit == nullptr) return;
  // GLib starts the browser command through an intermediate child that it reaps at once, so nothing
  // is left to wait for; descriptors other than the standard ones are not inherited, and the command's
  // own messages are not written to the agent's console.
  char program[] = "xdg-open";
  std::string target = url;
  char* argv[] = {program, target.data(), nullptr};
  GError* error = nullptr;
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!toolkit->g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    take_error(error);  // ignored: the menu stays as it was
  }
}

void run_tray(std::uint16_t http_port) {
  if (!display_present()) wait_forever();
  toolkit = load_toolkit();
  if (toolkit == nullptr) wait_forever();
  // GTK would otherwise set the process's locale from the environment while the server thread runs.
  toolkit->g_log_set_writer_func(drop_log_message, nullptr, nullptr);
  toolkit->gtk_disable_setlocale();
  if (!toolkit->gtk_init_check(nullptr, nullptr)) wait_forever();

  static MenuEventQueue queue;
  TrayHandler handler = make_tray_handler(http_port);

  // g_idle_add may be called from any thread; the callback runs in the loop below. Registered before
  // the status is first read, so a report in between is shown too.
  on_tray_status_change([] { toolkit->g_idle_add(show_status, nullptr); });
  const std::string status = current_tray_status();

  GtkWidget* menu = toolkit->gtk_menu_new();
  for (const MenuEntry& entry : tray_menu()) {
    const std::string text = entry.text == TRAY_STATUS_TEXT ? status : std::string(entry.text);
    GtkWidget* widget = entry.separator ? toolkit->gtk_separator_menu_item_new()
                                        : toolkit->gtk_menu_item_new_with_label(text.c_str());
    if (entry.text == TRAY_STATUS_TEXT) status_item = widget;
    if (!entry.separator) {
      toolkit->gtk_widget_set_sensitive(widget, entry.enabled);
      // The item widget is the identifier the activate signal carries.
      const auto id = reinterpret_cast<MenuItemId>(widget);
      assign_menu_item(handler, entry.action, id);
      if (entry.enabled) {
        toolkit->g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), &queue, nullptr,
                                       static_cast<GConnectFlags>(0));
      }
    }
    toolkit->gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), widget);
  }
  toolkit->gtk_widget_show_all(menu);

  const std::string icon = write_icon_file();
  indicator =
      toolkit->app_indicator_new("corvane-print-bridge", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) fatal("build tray icon: the indicator library gave no icon");
  toolkit->app_indicator_set_title(indicator, status.c_str());
  toolkit->app_indicator_set_menu(indicator, reinterpret_cast<GtkMenu*>(menu));
  toolkit->app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  for (;;) {
    toolkit->g_main_context_iteration(nullptr, TRUE);  // sleeps until the next event, then dispatches it
    handle_menu_events(queue, handler);
  }
}

}  // namespace corvane
