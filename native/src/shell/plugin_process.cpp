// The process plugin: relaunching the application (after an update is installed) by starting
// the installed program again with this process's arguments and environment, then quitting.
#include <gtk/gtk.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/handles.h"
#include "base/log.h"
#include "host/plugin_store.h"
#include "host/self_update.h"
#include "shell/main_queue.h"
#include "shell/window_plugins.h"

namespace korvo::shell {
namespace {

constexpr const char* kLog = "korvo_lib::shell::process";

struct Launch {
  std::string program;
  std::vector<std::string> argv;
};

// Read when the shell is built, before an update can move the running program aside: the path
// then names whatever is installed there.
Launch current_launch() {
  Launch l;
  std::error_code ec;
  l.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find('\0', i);
    if (j == std::string::npos) j = all.size();
    l.argv.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return l;
}

}  // namespace

host::Plugin process_plugin() {
  auto launch = std::make_shared<Launch>(current_launch());
  host::Plugin p;
  p.name = "process";
  p.ops = {{"restart", [launch](host::PluginContext&, const nlohmann::json&) -> CmdResult {
              if (launch->program.empty()) return err("Failed to relaunch: the program is unknown");
              // The new process reads what this one has written, so pending saves go first.
              host::store::flush_all();
              if (Status s = host::update::relaunch(launch->program, launch->argv); !s)
                return std::move(s).take_error();
              log::info(kLog, "relaunched " + launch->program + "; quitting");
              // Quit the way closing the window does; the page needs no answer.
              post_to_main([] { gtk_main_quit(); });
              return nlohmann::json(nullptr);
            }}};
  return p;
}

}  // namespace korvo::shell
