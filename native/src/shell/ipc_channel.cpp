#include "shell/ipc_channel.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/handles.h"
#include "base/json_args.h"
#include "base/log.h"
#include "base/runtime.h"
#include "host/host.h"
#include "net/digest.h"
#include "shell/ipc_outbox.h"
#include "shell/main_queue.h"

namespace korvo::shell {
namespace {

constexpr const char* kLog = "korvo_lib::shell::ipc";

// The command a call line names, read from where the page's bridge writes it ({"id":N,"cmd":
// "..."), without parsing the line; empty when it is not there. Only a hint: the line is parsed in
// full before the call runs.
std::string_view named_command(std::string_view line) {
  constexpr std::string_view key = "\"cmd\":\"";
  size_t at = line.substr(0, 40).find(key);
  if (at == std::string_view::npos) return {};
  size_t from = at + key.size();
  size_t to = line.find('"', from);
  if (to == std::string_view::npos || to - from > 64) return {};
  return line.substr(from, to - from);
}

// Parses one call line and routes it. On a worker, a call whose command runs on workers in any
// case runs right there, as through korvo-ipc; any other call goes to the main thread.
void route_line(Shell& shell, uint64_t page, std::string_view line, bool on_worker) {
  json_args::Message parsed = json_args::parse_message(line);
  const nlohmann::json& msg = parsed.value;
  // Without an id the reply could reach no one.
  auto id_at = msg.is_object() ? msg.find("id") : msg.end();
  if (!msg.is_object() || id_at == msg.end() || !id_at->is_number_integer()) {
    log::warn(kLog, "IPC call without an id dropped");
    return;
  }
  const int64_t id = id_at->get<int64_t>();
  auto call = host::read_call(parsed);
  if (!call) {
    send_reply(shell, page, id, err(call.error()));
    return;
  }
  // Raw bytes instead of an argument object: every argument read names the bytes payload.
  auto raw = msg.find("raw");
  bool bytes_payload = raw != msg.end() && raw->is_boolean() && raw->get<bool>();
  auto route = [&shell, page, id, bytes_payload](host::IncomingCall& call, bool here) {
    shell.host->route(
        call.cmd, std::move(call.args),
        [&shell, page, id](CmdResult r) { send_reply(shell, page, id, std::move(r)); },
        &shell.window_handle, bytes_payload, std::move(call.repeated), here);
  };
  if (!on_worker) {
    route(*call, false);
  } else if (dispatch::runs_on_workers(call->cmd)) {
    route(*call, true);
  } else {
    auto shared = std::make_shared<host::IncomingCall>(std::move(*call));
    post_to_main([route, shared] { route(*shared, false); });
  }
}

// The page's half of the bridge posts one text: a first line with the channel's token, then one
// call per line, {id, cmd, args, raw} (none: the page only waits for replies). A refused text is
// answered at once; an accepted one stays open until replies are ready, whichever calls they
// answer. A call of a command that runs on workers anyway (statements, EXIF reads) is parsed on
// one too: a large statement's parameters would otherwise hold up the main thread, which
// delivers every reply, for milliseconds. The other calls are read here, in their order.
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto text = std::make_shared<std::string>();
  if (jsc_value_is_string(message)) {
    GFreePtr<char> chars(jsc_value_to_string(message));
    if (chars) *text = chars.get();
  }
  std::string_view lines = *text;
  size_t first_end = std::min(lines.find('\n'), lines.size());
  nlohmann::json header = nlohmann::json::parse(lines.substr(0, first_end), nullptr, false);
  // Only the app's own top frame holds the token; the page must still be the app's.
  const nlohmann::json* token = nullptr;
  if (header.is_object())
    if (auto it = header.find("token"); it != header.end() && it->is_string()) token = &*it;
  if (!token || *token != shell->ipc_token ||
      !is_app_uri(webkit_web_view_get_uri(shell->web_view))) {
    log::warn(kLog, "IPC call refused: not from the app's main frame");
    answer_now(reply, message,
               host::reply_text(err("IPC call refused: not from the app's main frame")));
    return TRUE;
  }

  const uint64_t page = shell->replies->page;
  for (size_t at = first_end; at < lines.size();) {
    size_t from = at + 1;
    size_t to = std::min(lines.find('\n', from), lines.size());
    at = to;
    std::string_view line = lines.substr(from, to - from);
    if (dispatch::runs_on_workers(std::string(named_command(line)))) {
      // The text lives as long as the last line read from it.
      runtime::spawn([shell, page, text, line] { route_line(*shell, page, line, true); });
    } else {
      route_line(*shell, page, line, false);
    }
  }
  hold_for_replies(*shell, reply, message);
  return TRUE;
}

// The token is all that tells the app's frame from other scripts, so it comes from the
// kernel's random source; without one the window cannot be trusted and the program stops.
std::string random_token() {
  uint8_t bytes[24];
  if (Status filled = net::fill_random(bytes, sizeof bytes); !filled) {
    log::error(kLog, "no random source for the IPC token: " + filled.error());
    std::abort();
  }
  return net::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The bridge's declaration stays local to one function scope, out of the page's reach; only the
// channel's function is left on the window.
std::string ipc_bridge_script(const std::string& token) {
  return "(() => {\n" + std::string(kIpcBridgeSource, kIpcBridgeSourceSize) +
         "\ninstallIpcBridge(window, " + nlohmann::json(token).dump() + ");\n})();\n";
}

}  // namespace

std::string open_ipc_channel(Shell& shell, WebKitUserContentManager* manager) {
  shell.ipc_token = random_token();
  shell.replies = std::make_shared<ReplyOutbox>();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ipc", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc_message),
                   &shell);
  return ipc_bridge_script(shell.ipc_token);
}

}  // namespace korvo::shell
