// The one host of both front doors: it owns the application states, the plugin host and the
// configuration, and routes every call (plugins, then commands, then the "not found" text).
// The front doors keep only their transports and start the host in the same order:
//   1. the vector extension (every connection opened from then on has it),
//   2. the host, whose configuration is built once on its own thread and handed to the plugins,
//   3. the event sink, then (window program) the toolkit,
//   4. init_plugins: the data directory made private, the plugins' context and their init,
//   5. setup: the setup hook (the window program runs it once its windows exist).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/config.h"
#include "app/dispatcher.h"
#include "base/app_handle.h"
#include "base/json_args.h"
#include "base/result.h"
#include "host/plugin.h"

namespace korvo::shell {

struct HostOptions {
  std::optional<std::filesystem::path> data_dir;  // overrides the resolved one (korvo-ipc, tests)
  bool automation = false;                        // a run that tests drive (--automation)
};

// Adds the plugins to a host; the configuration outlives them.
using AddPlugins = std::function<void(PluginHost&, const config::AppConfig&)>;

class Host {
 public:
  // Builds the configuration on its own thread (a failure ends the process with status 101) and
  // adds the plugins with it.
  explicit Host(HostOptions options);
  Host(HostOptions options, const AddPlugins& add);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const config::AppConfig& config() const { return config_; }
  app::App& app() { return app_; }
  PluginHost& plugins() { return plugins_; }
  PluginContext& plugin_context() { return plugin_ctx_; }

  // Makes the data directory private before anything else can create it (a failure is the setup
  // hook's to report), fills the plugins' context and runs the plugins' init in order.
  void init_plugins();

  // The setup hook.
  Status setup();

  // Answers one call through `reply`, exactly once: a plugin operation, else a command, else
  // the "not found" text.
  // `repeated`: the members the message held twice (json_args::Message), for the decoders
  // that refuse them.
  void route(const std::string& cmd, nlohmann::json args, dispatch::Reply reply,
             const WindowHandle* window, bool bytes_payload = false,
             std::vector<json_args::Repeated> repeated = {});

 private:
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

// The reply of both front doors as its JSON text: {"id"?, "ok": true, "value"} or
// {"id"?, "ok": false, "error"}; a value that came as text is placed in it as it is.
std::string reply_text(CmdResult result, const std::optional<nlohmann::json>& id = std::nullopt);

}  // namespace korvo::shell
