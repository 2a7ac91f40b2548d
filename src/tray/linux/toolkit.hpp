#pragma once
// The desktop toolkit (the status-notifier indicator library with GTK under it), loaded only when the
// tray is shown: with its dependencies it is several times the headless agent's resident memory.
#include <libayatana-appindicator/app-indicator.h>

namespace corvane {

#define CORVANE_TOOLKIT_FUNCTIONS(X)                                                            \
  X(app_indicator_new) X(app_indicator_set_menu) X(app_indicator_set_status)                    \
  X(app_indicator_set_title) X(g_error_free) X(g_get_user_runtime_dir) X(g_idle_add) X(g_log_set_writer_func) \
  X(g_main_context_iteration) X(g_mkdir_with_parents) X(g_signal_connect_data) X(g_spawn_async) \
  X(gdk_pixbuf_new_from_data) X(gdk_pixbuf_savev) X(gtk_disable_setlocale) X(gtk_init_check)    \
  X(gtk_menu_item_new_with_label) X(gtk_menu_item_set_label) X(gtk_menu_new) X(gtk_menu_shell_append) \
  X(gtk_separator_menu_item_new) X(gtk_widget_set_sensitive) X(gtk_widget_show_all)

struct Toolkit {
#define CORVANE_TOOLKIT_MEMBER(name) decltype(&::name) name = nullptr;
  CORVANE_TOOLKIT_FUNCTIONS(CORVANE_TOOLKIT_MEMBER)
#undef CORVANE_TOOLKIT_MEMBER
};

// The toolkit's functions, loaded once for the process (main thread only), or nullptr when the
// library is not installed.
const Toolkit* load_toolkit();

}  // namespace corvane
