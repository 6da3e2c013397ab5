// The window family that the front end uses: dragging the window by the page's header bar. The
// window program supplies the toolkit's move (shell/plugin_window.cpp).
#include "host/plugins.h"

namespace korvo::host {

Plugin window_plugin(WindowDrag drag) {
  Plugin p;
  p.name = "window";
  p.ops = {{"start_dragging",
            [drag = std::move(drag)](PluginContext& ctx, const nlohmann::json&) -> CmdResult {
              if (!ctx.window || !drag) return err("there is no window to drag");
              if (Status s = drag(ctx); !s) return std::move(s).take_error();
              return nlohmann::json(nullptr);
            }}};
  return p;
}

}  // namespace korvo::host
