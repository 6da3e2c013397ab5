// The clipboard: writing text. The toolkit owns the clipboard, so the window program supplies the
// writer (shell/plugin_clipboard.cpp); without a window there is nothing to write to.
#include "host/plugins.h"

namespace korvo::host {
namespace {

CmdResult op_write_text(const ClipboardWriter& write, PluginContext& ctx,
                        const nlohmann::json& args) {
  auto it = args.find("text");
  if (it == args.end() || !it->is_string()) return err("missing `text` for the clipboard");
  // Without a window there is no display connection and no main loop to serve the clipboard.
  if (!ctx.window || !write) return err("the clipboard is not available without the app window");
  write(it->get<std::string>());
  return nlohmann::json(nullptr);
}

}  // namespace

Plugin clipboard_plugin(ClipboardWriter write) {
  Plugin p;
  p.name = "clipboard";
  p.ops = {{"write_text", [write = std::move(write)](PluginContext& ctx, const nlohmann::json& a) {
              return op_write_text(write, ctx, a);
            }}};
  return p;
}

}  // namespace korvo::host
