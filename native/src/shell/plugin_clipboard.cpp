// The clipboard's writer: GTK owns the clipboard, so the work runs on the main thread.
#include <gtk/gtk.h>

#include "host/plugins.h"
#include "shell/main_queue.h"
#include "shell/window_plugins.h"

namespace korvo::shell {

host::Plugin clipboard_plugin() {
  return host::clipboard_plugin([](const std::string& text) {
    call_on_main([&text] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    });
  });
}

}  // namespace korvo::shell
