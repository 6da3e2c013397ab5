// korvo-ipc: the host (setup hook, plugins and commands) without a window, served over standard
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

#include "base/json_args.h"
#include "db/vec_extension.h"
#include "shell/host.h"
#include "shell/plugin_store.h"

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
  write_line(korvo::shell::reply_envelope(std::move(result), id));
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

  // Every connection opened from here on has sqlite-vec.
  (void)korvo::vec::register_auto_extension();
  // The host: the configuration, built on its own thread, and the plugins that read it.
  static korvo::shell::Host host(korvo::shell::HostOptions{std::filesystem::path(*data_dir)});
  host.app().handle.emit = [](const std::string& name, const nlohmann::ordered_json& payload) {
    ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    write_line(line);
  };
  host.init_plugins();
  if (korvo::Status s = host.setup(); !s) {
    std::fprintf(stderr, "korvo-ipc: %s\n", s.error().c_str());
    return 1;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    korvo::json_args::Message parsed = korvo::json_args::parse_message(line);
    const nlohmann::json& msg = parsed.value;
    std::optional<nlohmann::json> id;
    if (msg.is_object() && msg.contains("id")) id = msg["id"];
    {
      std::lock_guard lock(g_pending_mutex);
      ++g_pending;
    }
    auto call = korvo::shell::read_call(parsed);
    if (!call) {
      answer(id, std::move(call).take_error());
      continue;
    }
    host.route(
        call->cmd, std::move(call->args), [id](korvo::CmdResult r) { answer(id, std::move(r)); },
        nullptr, false, std::move(call->repeated));
  }
  // End of input: let the calls in flight answer, then leave without running destructors that
  // running workers may still need.
  std::unique_lock lock(g_pending_mutex);
  g_pending_cv.wait(lock, [] { return g_pending == 0; });
  korvo::shell::store::flush_all();
  std::fflush(stdout);
  std::_Exit(0);
}
