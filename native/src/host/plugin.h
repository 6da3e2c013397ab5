// The host's plugins: named families of operations that the page calls as
// "plugin:<family>|<operation>", each checked against the capability before it runs.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "base/result.h"
#include "host/scope.h"

namespace korvo::host {

struct PluginContext {
  std::filesystem::path data_dir;  // resolved before the plugins are initialised
  std::filesystem::path resource_dir;
  void* window = nullptr;  // the shell's toolkit window, opaque here; null without one (korvo-ipc)
  bool automation = false;
};

using PluginOp = std::function<CmdResult(PluginContext& ctx, const nlohmann::json& args)>;

struct Plugin {
  std::string name;  // "dialog", "opener", "fs", "store", "clipboard", "http", ...
  std::map<std::string, PluginOp> ops;
  std::function<void(PluginContext&)> init;  // run when the host starts, in plugin order
  std::string page_script;                   // run in the app's pages at document start
};

// A path argument the capability check found allowed, with where it really lies.
struct CheckedPath {
  const void* scope_owner;  // the configuration whose scope was checked
  std::string path;         // normalised
  scope::Follow follow;
  scope::Located at;
};

// What the check of the call being dispatched on this thread found. The check and the operation
// run one after the other in one task (PluginHost::dispatch), so the operation acts on the very
// location that was checked instead of resolving the scope again. Null outside a dispatched call:
// an operation run on its own resolves for itself.
struct CallChecks {
  std::vector<CheckedPath> paths;
};
CallChecks* current_call_checks();

// Refuses an operation (or its paths/addresses) that the capability does not grant.
using CapabilityCheck = std::function<Status(const PluginContext& ctx, const std::string& plugin,
                                             const std::string& op, const nlohmann::json& args)>;

class PluginHost {
 public:
  void add(Plugin plugin);
  void set_capability_check(CapabilityCheck check) { check_ = std::move(check); }
  void init_all(PluginContext& ctx);
  std::vector<std::string> page_scripts() const;

  // Handles "plugin:<name>|<op>" calls; false for other names or unknown operations.
  bool dispatch(PluginContext& ctx, const std::string& cmd, const nlohmann::json& args,
                dispatch::Reply reply);

 private:
  std::vector<Plugin> plugins_;
  CapabilityCheck check_;
};

}  // namespace korvo::host
