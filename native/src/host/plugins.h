// The window-free plugins, in the order start-up adds them (the window plugins follow them; see
// shell/window_plugins.h). Those that read the configuration keep a reference to it: the host's
// configuration outlives them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "base/result.h"
#include "host/plugin.h"

namespace korvo::host {

Plugin opener_plugin(const config::AppConfig& config);   // opening URLs and paths
Plugin fs_plugin(const config::AppConfig& config);       // file-system access within the scope
Plugin store_plugin();                                   // JSON key-value store files
Plugin http_plugin(const config::AppConfig& config);     // HTTP client within the URL scope
Plugin persisted_scope_plugin();                         // keeps granted folders across restarts
Plugin os_plugin();                                      // operating-system information
Plugin updater_plugin(const config::AppConfig& config);  // self-updater

// The dialogs the window program shows with its toolkit. Without them, without a window
// (korvo-ipc) or in automation mode, every dialog takes a scripted answer instead.
enum class DialogButtons { YesNo, OkCancel, Ok };
struct DialogUi {
  // Shows a message box ({message, title?, kind?}) and waits for it: true for Yes or OK.
  std::function<Result<bool>(const PluginContext& ctx, const nlohmann::json& args,
                             DialogButtons buttons)>
      message_box;
  // Shows the folder picker; nothing when cancelled.
  std::function<Result<std::optional<std::string>>(
      const PluginContext& ctx, const std::string& title, const std::string& start)>
      pick_folder;
};
Plugin dialog_plugin(DialogUi ui = {});  // file dialogs and message boxes

// Writing text to the clipboard through the toolkit; without a window (or a writer) a write is
// refused.
using ClipboardWriter = std::function<void(const std::string& text)>;
Plugin clipboard_plugin(ClipboardWriter write = {});

// Dragging the window by the page's header bar through the toolkit; refused without a window.
using WindowDrag = std::function<Status(const PluginContext& ctx)>;
Plugin window_plugin(WindowDrag drag = {});

// Adds the window-free plugins to a host in start-up order, with the capability check granted to
// the front end (operations, paths and addresses, the window plugins' included). The dialog,
// clipboard and window families are not among them: the window program adds them with its
// toolkit's parts, korvo-ipc without (scripted dialogs, the others refused without a window).
void add_plugins(PluginHost& host, const config::AppConfig& config);

}  // namespace korvo::host
