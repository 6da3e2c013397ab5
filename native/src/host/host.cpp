#include "host/host.h"

#include <cctype>
#include <cstdlib>

#include "base/data_folder.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "credentials/upload_signer.h"
#include "db/db.h"
#include "host/capability.h"
#include "host/context_thread.h"
#include "host/plugin_store.h"
#include "host/plugins.h"
#include "host/scope.h"
#include "host/test_settings.h"

namespace korvo::host {
namespace {

// One setting of the object store that uploads may go to. In a run that tests drive, the test's
// page settings, which the page uses too; otherwise an environment variable of the same name;
// otherwise the page's own build setting, so that the page and the signer agree.
std::string upload_setting(const PluginContext& ctx, const HostOptions& options, const char* name) {
  if (const TestSettings* t = test_settings(ctx))
    if (auto it = t->page_settings.find(name); it != t->page_settings.end())
      return it->get<std::string>();
  if (const char* v = std::getenv(name); v && *v) return v;
  return options.page_setting ? options.page_setting(name) : std::string();
}

constexpr size_t kErrorReplyLimit = 4 * utf8::kQuoteLimit;

}  // namespace

void add_plugins(PluginHost& host, const config::AppConfig& config) {
  host.add(opener_plugin(config));
  host.add(fs_plugin(config));
  host.add(store_plugin());
  host.add(http_plugin(config));
  host.add(persisted_scope_plugin());
  host.add(os_plugin());
  host.add(updater_plugin(config));
  host.set_capability_check(capability_check_for(config));
}

Host::Host(HostOptions options)
    : Host(std::move(options), [](PluginHost& plugins, const config::AppConfig& config) {
        add_plugins(plugins, config);
        plugins.add(dialog_plugin());
        plugins.add(clipboard_plugin());
        plugins.add(window_plugin());
      }) {}

Host::Host(HostOptions options, const AddPlugins& add)
    : options_(std::move(options)), config_(build_config_on_context_thread(config::build_config)) {
  // Before the toolkit, the web view's processes or any other child: none of them may inherit
  // the object store's credentials.
  upload_signer::set_credentials(upload_signer::take_credentials_from_environment());
  add(plugins_, config_);
}

void Host::init_plugins() {
  if (auto data_dir = data_folder::chosen(options_.data_dir)) {
    (void)paths::create_private_dir(*data_dir);
    plugin_ctx_.data_dir = *data_dir;
  }
  app_.handle.granted_folders = [] { return scope::granted().folders(); };
  plugin_ctx_.resource_dir = paths::resource_dir();
  plugin_ctx_.automation = options_.automation;
  plugins_.init_all(plugin_ctx_);
}

Status Host::start(EventSink sink, const std::function<void()>& open_windows) {
  db::configure_engine();
  app_.handle.emit = std::move(sink);
  init_plugins();
  if (open_windows) open_windows();
  // The windows exist by now, so the context tells a run that tests drive from a user's.
  upload_signer::set_target({upload_setting(plugin_ctx_, options_, upload_signer::kEndpointVar),
                             upload_setting(plugin_ctx_, options_, upload_signer::kBucketVar)});
  return app::setup(app_, options_.data_dir);
}

void Host::finish() {
  store::flush_all();
}

void Host::route(const std::string& cmd, nlohmann::json args, dispatch::Reply reply,
                 const WindowHandle* window, bool bytes_payload,
                 std::vector<json_args::Repeated> repeated, bool on_worker) {
  if (plugins_.dispatch(plugin_ctx_, cmd, args, reply)) return;
  dispatch::Call call{cmd,           std::move(args),     reply,    window,
                      bytes_payload, std::move(repeated), on_worker};
  if (!dispatch::dispatch(app_, std::move(call))) reply(err(dispatch::not_found_text(cmd)));
}

bool names_a_call(const nlohmann::json& message) {
  return message.is_object() && message.contains("cmd") && message["cmd"].is_string();
}

Result<IncomingCall> read_call(const json_args::Message& parsed) {
  const nlohmann::json& msg = parsed.value;
  if (parsed.too_large) return err(parsed.too_large);
  if (!names_a_call(msg)) return err("invalid IPC message");
  if (parsed.too_deep) return err(json_args::kTooDeep);
  IncomingCall call;
  call.cmd = msg["cmd"].get<std::string>();
  auto args = msg.find("args");
  call.args = args != msg.end() && !args->is_null() ? *args : nlohmann::json::object();
  call.repeated = parsed.repeated;
  return call;
}

namespace {

bool is_hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return false;
  for (size_t i = at; i < at + 4; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The code unit of a "\uXXXX" escape at `at`, or -1.
long escape_at(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u' || !is_hex4(s, at + 2)) return -1;
  return std::strtol(std::string(s.substr(at + 2, 4)).c_str(), nullptr, 16);
}

}  // namespace

std::optional<nlohmann::json> readable_id(std::string_view text) {
  // What the reader refuses inside strings: bytes that are not UTF-8 and escapes of a lone
  // surrogate. Replaced, the rest of the message (its id among it) reads as it was sent.
  std::string fixed = utf8::lossy(text);
  std::string out;
  out.reserve(fixed.size());
  for (size_t i = 0; i < fixed.size();) {
    if (fixed[i] == '\\' && i + 1 < fixed.size() && fixed[i + 1] != 'u') {
      out.append(fixed, i, 2);
      i += 2;
      continue;
    }
    const long unit = escape_at(fixed, i);
    if (unit < 0) {
      out += fixed[i++];
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const long next = escape_at(fixed, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(fixed, i, 12);
        i += 12;
        continue;
      }
    }
    out.append(high || low ? "\\ufffd" : fixed.substr(i, 6));
    i += 6;
  }
  json_args::Message parsed = json_args::parse_message(out);
  if (!parsed.value.is_object()) return std::nullopt;
  auto id = parsed.value.find("id");
  if (id == parsed.value.end()) return std::nullopt;
  return *id;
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
    // However an error quotes its input, the reply stays a few kilobytes.
    envelope["error"] = utf8::quote_input(result.error(), kErrorReplyLimit);
  }
  return json_args::dump_safe(envelope);
}

}  // namespace korvo::host
