// korvo-ipc: the setup hook and the command dispatcher without a window, served over standard
// input and output for the front end's tests and for tools. One JSON object per input line,
// {"id"?, "cmd", "args"}; one line per answer, {"id"?, "ok": true, "value"} or
// {"id"?, "ok": false, "error"}, in the order the calls finish; events as
// {"event": name, "payload"}.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/dispatcher.h"
#include "base/json_args.h"
#include "db/vec_extension.h"
#include "shell/plugin_store.h"
#include "shell/plugins.h"
#include "shell/shell.h"

namespace {

using nlohmann::ordered_json;

std::mutex g_out;
std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
int g_pending = 0;

void write_line(const ordered_json& j) {
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer(const std::optional<nlohmann::json>& id, korvo::CmdResult result) {
  ordered_json out;
  if (id) out["id"] = *id;
  out["ok"] = result.ok();
  if (result.ok()) {
    out["value"] = std::move(result.value());
  } else {
    out["error"] = result.error();
  }
  write_line(out);
  std::lock_guard lock(g_pending_mutex);
  --g_pending;
  g_pending_cv.notify_all();
}

int usage() {
  std::fprintf(stderr, "usage: korvo-ipc --data-dir DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      return usage();
    }
  }
  if (!data_dir) return usage();

  (void)korvo::vec::register_auto_extension();
  static korvo::app::App app;
  app.handle.emit = [](const std::string& name, const nlohmann::ordered_json& payload) {
    ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    write_line(line);
  };
  if (korvo::Status s = korvo::app::setup(app, std::filesystem::path(*data_dir)); !s) {
    std::fprintf(stderr, "korvo-ipc: %s\n", s.error().c_str());
    return 1;
  }
  static korvo::shell::PluginHost plugins;
  korvo::shell::add_plugins(plugins);
  static korvo::shell::PluginContext ctx;
  ctx.app = &app;
  ctx.data_dir = app.handle.paths.data_dir;
  ctx.resource_dir = app.handle.paths.resource_dir;
  plugins.init_all(ctx);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    korvo::json_args::Message parsed = korvo::json_args::parse_message(line);
    nlohmann::json& msg = parsed.value;
    std::optional<nlohmann::json> id;
    if (msg.is_object() && msg.contains("id")) id = msg["id"];
    {
      std::lock_guard lock(g_pending_mutex);
      ++g_pending;
    }
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      answer(id, korvo::err("invalid IPC message"));
      continue;
    }
    if (parsed.too_deep) {
      answer(id, korvo::err(korvo::json_args::kTooDeep));
      continue;
    }
    std::string cmd = msg["cmd"].get<std::string>();
    nlohmann::json args =
        msg.contains("args") && !msg["args"].is_null() ? msg["args"] : nlohmann::json::object();
    korvo::dispatch::Reply reply = [id](korvo::CmdResult r) { answer(id, std::move(r)); };
    if (plugins.dispatch(ctx, cmd, args, reply)) continue;
    korvo::dispatch::Call call{cmd, std::move(args), reply, nullptr};
    if (!korvo::dispatch::dispatch(app, std::move(call)))
      answer(id, korvo::err(korvo::dispatch::not_found_text(cmd)));
  }
  // End of input: let the calls in flight answer, then leave without running destructors that
  // running workers may still need.
  std::unique_lock lock(g_pending_mutex);
  g_pending_cv.wait(lock, [] { return g_pending == 0; });
  korvo::shell::store::flush_all();
  std::fflush(stdout);
  std::_Exit(0);
}
