// The window plugins, added after the host's window-free ones (host/plugins.h). They reach the
// toolkit window through the plugins' context, which is null without one.
#pragma once

#include "host/plugin.h"

typedef struct _GtkWindow GtkWindow;

namespace korvo::shell {

host::Plugin dialog_plugin();     // file dialogs and message boxes
host::Plugin clipboard_plugin();  // writing text
host::Plugin process_plugin();    // exit and relaunch
host::Plugin window_plugin();     // dragging the window by the page's header bar

// Adds the window plugins to a host in start-up order.
void add_window_plugins(host::PluginHost& host);

// The toolkit window the plugins' context names, or null.
inline GtkWindow* toolkit_window(const host::PluginContext& ctx) {
  return static_cast<GtkWindow*>(ctx.window);
}

}  // namespace korvo::shell
