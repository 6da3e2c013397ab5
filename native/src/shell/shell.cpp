#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/data_folder.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/product.h"
#include "host/host.h"
#include "host/plugins.h"
#include "host/scope.h"
#include "shell/assets.h"
#include "shell/ipc_outbox.h"
#include "shell/main_queue.h"
#include "shell/open_folders.h"
#include "shell/single_instance.h"
#include "shell/webview.h"
#include "shell/window_plugins.h"

namespace korvo::shell {
namespace {

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "korvo: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct StartOptions {
  bool automation = false;
};

// WebKit's allocator in this process has a scavenger that can hold its lock for a quarter of a
// second while the thread receiving the page's messages waits on it to allocate: the page's
// frames stop meanwhile (in about every other scroll through a large folder). The allocator's
// own environment switch, "Malloc", hands its allocations to the system allocator; it is read
// as the process loads, so the program starts itself once more with the switch set, and takes
// it out again before any web process starts.
constexpr const char* kSystemHeapSwitch = "Malloc";  // WebKit's allocator's, not the program's
constexpr const char* kSystemHeapMarker = "KORVO_SYSTEM_HEAP";  // the program's own: started again

void start_on_system_heap(char** argv) {
  if (std::getenv(kSystemHeapMarker)) {
    unsetenv(kSystemHeapMarker);
    unsetenv(kSystemHeapSwitch);
    return;
  }
  // Set by whoever started the program: passed on as it is.
  if (std::getenv(kSystemHeapSwitch)) return;
  // By its own path, not /proc/self/exe: the process is named after the file it runs.
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  setenv(kSystemHeapSwitch, "1", 1);
  setenv(kSystemHeapMarker, "1", 1);
  execv(self.c_str(), argv);
  // Not started again: WebKit's allocator it is.
  unsetenv(kSystemHeapMarker);
  unsetenv(kSystemHeapSwitch);
}

void raise_window(Shell& shell) {
  if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
}

StartOptions parse_options(int argc, char** argv) {
  StartOptions o;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
  return o;
}

}  // namespace

void add_window_plugins(host::PluginHost& host) {
  host.add(dialog_plugin());
  host.add(clipboard_plugin());
  host.add(process_plugin());
  host.add(window_plugin());
}

void start_window_shell(Shell& shell, std::vector<std::string> folders) {
  struct Start {
    Shell* shell;
    std::vector<std::string> folders;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        Shell* shell = start->shell;
        auto events = [shell](const std::string& name, const nlohmann::ordered_json& payload) {
          emit_event(*shell, name, payload);
        };
        Status s = shell->host->start(events, [shell] {
          register_schemes(*shell);
          for (const auto& w : shell->host->config().windows) create_window(*shell, w);
        });
        // A failed setup (a library that cannot be opened) still shows the page: every command
        // answers the failure, so start-up shows it with the reset.
        if (!s)
          std::fprintf(stderr, "korvo: error while running the setup hook: %s\n",
                       s.error().c_str());
        for (const std::string& folder : start->folders) open_folder(*shell, folder);
        return G_SOURCE_REMOVE;
      },
      new Start{&shell, std::move(folders)},
      [](gpointer data) { delete static_cast<Start*>(data); });
}

int run(int argc, char** argv) {
  start_on_system_heap(argv);
  // The web view's ICU is older than the time-zone rules: it reads the newer ones shipped with
  // the program from this folder. Web processes inherit it, so it is set before any starts.
  setenv("ICU_TIMEZONE_FILES_DIR", (paths::resource_dir() / "icu-tz").c_str(), 0);
  StartOptions options = parse_options(argc, argv);
  mark_main_thread();
  std::vector<std::string> folders = folder_arguments(argc, argv);

  // A library already open in a window: that window takes this start, and this process ends.
  static Shell shell;
  static InstanceClaim instance;
  if (auto data_dir = data_folder::chosen(std::nullopt)) {
    bool handed_over = false;
    instance = claim_instance(instance_id(product::kIdentifier, *data_dir), folders,
                              {[] { raise_window(shell); },
                               [](const std::string& folder) { open_folder(shell, folder); }},
                              handed_over);
    if (handed_over) return 0;
  }

  // The host: the configuration, built on its own thread, and the plugins that read it.
  static host::Host host(host::HostOptions{std::nullopt, options.automation, packaged_page_setting},
                         [](host::PluginHost& plugins, const config::AppConfig& config) {
                           host::add_plugins(plugins, config);
                           add_window_plugins(plugins);
                         });
  shell.host = &host;
  shell.options.automation = options.automation;

  // The toolkit. The application id is Wayland's app id and the instance part of X11's
  // WM_CLASS, so the desktop groups the window under the entry of the same name
  // (com.dx5.korvo.desktop).
  g_set_prgname(host.config().identifier.c_str());
  g_set_application_name(host.config().product_name.c_str());
  if (!gtk_init_check(&argc, &argv))
    panic("error while running the application: cannot open display");

  // Once the loop is ready, the host starts: its plugins, the schemes and the windows, then the
  // setup hook; then the loop.
  // This start's own folders open in its window as a later start's do.
  start_window_shell(shell, std::move(folders));
  // A desktop logout sends SIGTERM, a terminal SIGINT: leave the loop as a closed window does,
  // so the pending store writes are flushed below.
  for (int signal : {SIGTERM, SIGINT})
    g_unix_signal_add(
        signal,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  gtk_main();
  host.finish();
  return 0;
}

}  // namespace korvo::shell
