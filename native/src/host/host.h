// The one host of both front doors: it owns the application states, the plugin host and the
// configuration, and routes every call (plugins, then commands, then the "not found" text).
// The front doors keep only their transports: they build the host (its configuration is built
// once on its own thread and handed to the plugins), start it, and finish it when they end.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/config.h"
#include "app/dispatcher.h"
#include "base/app_handle.h"
#include "base/json_args.h"
#include "base/result.h"
#include "host/plugin.h"

namespace korvo::host {

struct HostOptions {
  std::optional<std::filesystem::path> data_dir;  // overrides the resolved one (korvo-ipc, tests)
  bool automation = false;                        // a run that tests drive (--automation)
  // One public build setting of the packaged front end by name ("" when it has none), so that
  // the upload signer holds the page's store location; the window program passes its packaged
  // front end's, korvo-ipc carries none.
  std::function<std::string(std::string_view)> page_setting;
};

// Adds the plugins to a host; the configuration outlives them.
using AddPlugins = std::function<void(PluginHost&, const config::AppConfig&)>;

class Host {
 public:
  // Builds the configuration on its own thread (a failure ends the process with status 101) and
  // adds the plugins with it: by default the window-free ones (add_plugins) and the window families
  // without their toolkit parts (scripted dialogs), a host without a window.
  explicit Host(HostOptions options);
  Host(HostOptions options, const AddPlugins& add);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const config::AppConfig& config() const { return config_; }
  app::App& app() { return app_; }
  PluginHost& plugins() { return plugins_; }
  PluginContext& plugin_context() { return plugin_ctx_; }

  // The start protocol of every front door, in this order:
  //   1. the vector extension (every connection opened from then on has it),
  //   2. the event sink,
  //   3. the data directory made private before anything else can create it (a failure is the
  //      setup hook's to report), the plugins' context and the plugins' init in order,
  //   4. `open_windows`, the window program's (its schemes and windows, which the plugins'
  //      context then names; WebKit keeps its storage in the data directory made private above),
  //   5. the setup hook, whose failure is returned.
  Status start(EventSink sink, const std::function<void()>& open_windows = {});

  // Writes the stores' pending changes; the front doors call it when they end.
  void finish();

  // Answers one call through `reply`, exactly once: a plugin operation, else a command, else
  // the "not found" text.
  // `repeated`: the members the message held twice (json_args::Message), for the decoders
  // that refuse them. `on_worker`: the caller runs on a command worker (dispatch::Call).
  void route(const std::string& cmd, nlohmann::json args, dispatch::Reply reply,
             const WindowHandle* window, bool bytes_payload = false,
             std::vector<json_args::Repeated> repeated = {}, bool on_worker = false);

 private:
  void init_plugins();

  HostOptions options_;
  config::AppConfig config_;
  app::App app_;
  PluginHost plugins_;
  PluginContext plugin_ctx_;
};

// A call as read from a message: {"cmd": name, "args"?: object}; absent or null arguments are
// an empty object.
struct IncomingCall {
  std::string cmd;
  nlohmann::json args;
  std::vector<json_args::Repeated> repeated;
};

// True when the message is an object with a text "cmd", the least that names a call.
bool names_a_call(const nlohmann::json& message);

// Reads a call out of a parsed message, or refuses it with the text the caller answers.
Result<IncomingCall> read_call(const json_args::Message& parsed);

// The id of a message the reader refused, when it can still be read: the message with its
// strings' bad UTF-8 and lone surrogate escapes replaced, so that the refusal reaches its caller.
std::optional<nlohmann::json> readable_id(std::string_view text);

// The reply of both front doors as its JSON text: {"id"?, "ok": true, "value"} or
// {"id"?, "ok": false, "error"}; a value that came as text is placed in it as it is.
std::string reply_text(CmdResult result, const std::optional<nlohmann::json>& id = std::nullopt);

}  // namespace korvo::host
