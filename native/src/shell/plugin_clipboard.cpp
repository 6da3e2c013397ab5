// The clipboard: writing text. GTK owns the clipboard, so the work runs on the main thread.
#include <gtk/gtk.h>

#include "shell/main_queue.h"
#include "shell/window_plugins.h"

namespace korvo::shell {
namespace {

CmdResult op_write_text(host::PluginContext& ctx, const nlohmann::json& args) {
  auto it = args.find("text");
  if (it == args.end() || !it->is_string()) return err("missing `text` for the clipboard");
  // Without a window there is no display connection and no main loop to serve the clipboard.
  if (!ctx.window) return err("the clipboard is not available without the app window");
  std::string text = it->get<std::string>();
  call_on_main([&text] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  });
  return nlohmann::json(nullptr);
}

}  // namespace

host::Plugin clipboard_plugin() {
  host::Plugin p;
  p.name = "clipboard";
  p.ops = {{"write_text", op_write_text}};
  return p;
}

}  // namespace korvo::shell
