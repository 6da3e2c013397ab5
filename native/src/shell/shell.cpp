#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "base/log.h"
#include "base/paths.h"
#include "db/db.h"
#include "host/capability.h"
#include "host/host.h"
#include "host/plugin_store.h"
#include "host/plugins.h"
#include "shell/main_queue.h"
#include "shell/plugin_window.h"
#include "shell/webview.h"

namespace korvo::shell {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void panic(const std::string& message) {
  std::fprintf(stderr, "korvo: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  const std::function<Result<config::AppConfig>()>* build;
  std::optional<Result<config::AppConfig>> result;
  std::string failure;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace((*job->build)());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

struct StartOptions {
  bool automation = false;
};

StartOptions parse_options(int argc, char** argv) {
  StartOptions o;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
  return o;
}

}  // namespace

config::AppConfig build_config_on_context_thread(
    const std::function<Result<config::AppConfig>()>& build) {
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "korvo-context");
  pthread_join(thread, nullptr);
  if (job.result && job.result->ok()) return std::move(*job.result).value();
  std::string cause = job.result ? job.result->error() : job.failure;
  std::fprintf(stderr, "korvo: the generated application context failed during its creation: %s\n",
               cause.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

void add_plugins(PluginHost& host, const config::AppConfig& config) {
  host.add(dialog_plugin());
  host.add(opener_plugin(config));
  host.add(fs_plugin(config));
  host.add(store_plugin());
  host.add(clipboard_plugin());
  host.add(http_plugin(config));
  host.add(persisted_scope_plugin());
  host.add(os_plugin());
  host.add(updater_plugin(config));
  host.add(process_plugin());
  host.add(window_plugin());
  host.set_capability_check(capability_check_for(config));
}

void start_window_shell(Shell& shell) {
  register_schemes(shell);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<Shell*>(data);
        for (const auto& w : shell->host->config().windows) create_window(*shell, w);
        if (Status s = shell->host->setup(); !s)
          panic("error while running the setup hook: " + s.error());
        return G_SOURCE_REMOVE;
      },
      &shell, nullptr);
}

int run(int argc, char** argv) {
  // The web view's ICU is older than the time-zone rules: it reads the newer ones shipped with
  // the program from this folder. Web processes inherit it, so it is set before any starts.
  setenv("ICU_TIMEZONE_FILES_DIR", (paths::resource_dir() / "icu-tz").c_str(), 0);
  StartOptions options = parse_options(argc, argv);
  mark_main_thread();

  db::configure_engine();

  // The host: the configuration, built on its own thread, and the plugins that read it.
  static Host host(HostOptions{std::nullopt, options.automation});
  static Shell shell;
  shell.host = &host;
  shell.options.automation = options.automation;
  host.app().handle.emit = [](const std::string& name, const nlohmann::ordered_json& payload) {
    emit_event(shell, name, payload);
  };

  // The toolkit. The application id is Wayland's app id and the instance part of X11's
  // WM_CLASS, so the desktop groups the window under the entry of the same name
  // (com.dx5.korvo.desktop).
  g_set_prgname(host.config().identifier.c_str());
  g_set_application_name(host.config().product_name.c_str());
  if (!gtk_init_check(&argc, &argv))
    panic("error while running the application: cannot open display");

  // WebKit keeps its storage under the program name's folder, which is the data directory: the
  // host makes it private before the schemes bring WebKit's context up, then runs the plugins'
  // init.
  host.init_plugins();

  // The schemes; once the loop is ready, the windows and then the setup hook; then the loop.
  start_window_shell(shell);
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
  store::flush_all();
  return 0;
}

}  // namespace korvo::shell
