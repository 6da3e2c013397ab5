#include "host/host.h"

#include "base/paths.h"
#include "host/plugins.h"
#include "shell/shell.h"

namespace korvo::shell {

Host::Host(HostOptions options) : Host(std::move(options), add_plugins) {}

Host::Host(HostOptions options, const AddPlugins& add)
    : options_(std::move(options)), config_(build_config_on_context_thread(config::build_config)) {
  add(plugins_, config_);
}

void Host::init_plugins() {
  std::optional<std::filesystem::path> data_dir;
  if (options_.data_dir) {
    data_dir = std::filesystem::absolute(*options_.data_dir);
  } else if (auto resolved = paths::resolve_data_dir()) {
    data_dir = *resolved;
  }
  if (data_dir) {
    (void)paths::create_private_dir(*data_dir);
    plugin_ctx_.data_dir = *data_dir;
  }
  plugin_ctx_.app = &app_;
  plugin_ctx_.resource_dir = paths::resource_dir();
  plugin_ctx_.automation = options_.automation;
  plugins_.init_all(plugin_ctx_);
}

Status Host::setup() {
  return app::setup(app_, options_.data_dir);
}

void Host::route(const std::string& cmd, nlohmann::json args, dispatch::Reply reply,
                 const WindowHandle* window, bool bytes_payload,
                 std::vector<json_args::Repeated> repeated) {
  if (plugins_.dispatch(plugin_ctx_, cmd, args, reply)) return;
  dispatch::Call call{cmd, std::move(args), reply, window, bytes_payload, std::move(repeated)};
  if (!dispatch::dispatch(app_, std::move(call))) reply(err(dispatch::not_found_text(cmd)));
}

bool names_a_call(const nlohmann::json& message) {
  return message.is_object() && message.contains("cmd") && message["cmd"].is_string();
}

Result<IncomingCall> read_call(const json_args::Message& parsed) {
  const nlohmann::json& msg = parsed.value;
  if (!names_a_call(msg)) return err("invalid IPC message");
  if (parsed.too_deep) return err(json_args::kTooDeep);
  IncomingCall call;
  call.cmd = msg["cmd"].get<std::string>();
  auto args = msg.find("args");
  call.args = args != msg.end() && !args->is_null() ? *args : nlohmann::json::object();
  call.repeated = parsed.repeated;
  return call;
}

std::string reply_text(CmdResult result, const std::optional<nlohmann::json>& id) {
  if (std::optional<std::string> text = result.take_text()) {
    // What the envelope below serialises to, with the value's text in its place: written around
    // the text where it lies, as a large one would cost a copy into fresh memory.
    std::string head = "{";
    if (id) head += "\"id\":" + json_args::dump_safe(*id) + ",";
    head += "\"ok\":true,\"value\":";
    text->insert(0, head);
    *text += '}';
    return std::move(*text);
  }
  nlohmann::ordered_json envelope;
  if (id) envelope["id"] = *id;
  envelope["ok"] = result.ok();
  if (result.ok()) {
    envelope["value"] = std::move(result.value());
  } else {
    envelope["error"] = result.error();
  }
  return json_args::dump_safe(envelope);
}

}  // namespace korvo::shell
