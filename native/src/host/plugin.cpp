/*
 * Finds the plugin operation a command names, then runs the capability check and the operation in
 * one spawned task that sends the reply. A thread-local pointer lets both reach the same record of
 * checked paths. Tasks hold pointers into the plugin list and a reference to the context, so
 * plugins are added before the first dispatch, and host and context must outlive the tasks.
 */
#include "host/plugin.h"

#include "base/runtime.h"

namespace korvo::host {
namespace {

thread_local CallChecks* t_call_checks = nullptr;

// Installs one call's record for the length of its check and operation; an operation that
// dispatches another call on this thread gets the outer record back afterwards.
class CallScope {
 public:
  explicit CallScope(CallChecks* checks) : previous_(t_call_checks) { t_call_checks = checks; }
  ~CallScope() { t_call_checks = previous_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallChecks* previous_;
};

}  // namespace

CallChecks* current_call_checks() {
  return t_call_checks;
}

void PluginHost::add(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
}

void PluginHost::init_all(PluginContext& ctx) {
  for (auto& p : plugins_)
    if (p.init) p.init(ctx);
}

std::vector<std::string> PluginHost::page_scripts() const {
  std::vector<std::string> out;
  for (const auto& p : plugins_)
    if (!p.page_script.empty()) out.push_back(p.page_script);
  return out;
}

bool PluginHost::dispatch(PluginContext& ctx, const std::string& cmd, const nlohmann::json& args,
                          dispatch::Reply reply) {
  constexpr std::string_view prefix = "plugin:";
  if (cmd.rfind(prefix, 0) != 0) return false;
  auto bar = cmd.find('|');
  if (bar == std::string::npos) return false;
  // For "plugin:fs|read" the bar is at 9 and the prefix is 7 long, giving "fs" and "read".
  std::string name = cmd.substr(prefix.size(), bar - prefix.size());
  std::string op = cmd.substr(bar + 1);
  for (auto& p : plugins_) {
    if (p.name != name) continue;
    auto it = p.ops.find(op);
    // False means `reply` was not called, so the caller can still answer the command.
    if (it == p.ops.end()) return false;
    const PluginOp* fn = &it->second;
    runtime::spawn([this, &ctx, name, op, fn, args, reply = std::move(reply)] {
      CmdResult result = [&]() -> CmdResult {
        try {
          // Declared before the scope, so the thread-local pointer is restored before the record
          // is destroyed.
          CallChecks checks;
          CallScope scope(&checks);
          if (check_) {
            if (Status allowed = check_(ctx, name, op, args); !allowed)
              return std::move(allowed).take_error();
          }
          return (*fn)(ctx, args);
        } catch (...) {
          return err(runtime::describe_exception(std::current_exception()));
        }
      }();
      // Outside the try block, so a throwing `reply` is not answered a second time.
      reply(std::move(result));
    });
    return true;
  }
  return false;
}

}  // namespace korvo::host
