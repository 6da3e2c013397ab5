#include "shell/single_instance.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/handles.h"
#include "base/log.h"
#include "base/os_error.h"
#include "host/self_update.h"
#include "net/digest.h"

namespace korvo::shell {

constexpr const char* kLog = "korvo_lib::instance";

struct Instance {
  GApplication* app = nullptr;
  InstanceHandlers handlers;
};

void InstanceDeleter::operator()(Instance* instance) const {
  if (instance->app) g_object_unref(instance->app);
  delete instance;
}

namespace {

void on_activate(GApplication*, gpointer data) {
  auto* instance = static_cast<Instance*>(data);
  if (instance->handlers.raise) instance->handlers.raise();
}

void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* instance = static_cast<Instance*>(data);
  bool opened = false;
  for (gint i = 0; i < count; ++i) {
    char* path = g_file_get_path(files[i]);
    if (path && instance->handlers.open) {
      instance->handlers.open(path);
      opened = true;
    }
    g_free(path);
  }
  if (!opened && instance->handlers.raise) instance->handlers.raise();
}

// Long enough for any quit to finish; only a process that hangs on its way out is not waited
// for.
constexpr int kRelauncherLimitMs = 30000;

// A start made by a relaunch waits for the process that relaunched it: that process still holds
// the library while it quits, and a start handed to it would end with it, leaving no window.
void await_relauncher() {
  const char* marked = std::getenv(host::update::kRelaunchedByVariable);
  if (!marked) return;
  const std::string value = std::string(marked).substr(0, 64);
  // Nothing this process starts was relaunched by that one.
  g_unsetenv(host::update::kRelaunchedByVariable);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
  if (ec != std::errc() || end != value.data() + value.size() || pid <= 0 || pid == getpid()) {
    log::warn(kLog, "not a process id, the relaunching process is not waited for: " + value);
    return;
  }
  UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) {
    // Already gone: nothing to wait for.
    if (errno != ESRCH)
      log::warn(kLog, "cannot wait for the relaunching process " + value + ": " + os_error(errno));
    return;
  }
  const gint64 deadline = g_get_monotonic_time() + gint64{kRelauncherLimitMs} * 1000;
  for (;;) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    pollfd ready{process.get(), POLLIN, 0};
    int n = left_ms > 0 ? ::poll(&ready, 1, static_cast<int>(left_ms)) : 0;
    if (n > 0) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      log::warn(kLog, "cannot wait for the relaunching process " + value + ": " + os_error(errno));
    else
      log::warn(kLog, "the relaunching process " + value + " has not ended after " +
                          std::to_string(kRelauncherLimitMs / 1000) +
                          " s; this start claims the library as any start does");
    return;
  }
}

}  // namespace

std::string instance_id(const std::string& identifier, const std::filesystem::path& data_dir) {
  return identifier + ".library_" +
         net::sha256_hex(data_dir.lexically_normal().string()).substr(0, 16);
}

std::vector<std::string> folder_arguments(int argc, char** argv) {
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' || argv[i][0] == '\0') continue;
    GFile* file = g_file_new_for_commandline_arg(argv[i]);
    if (char* path = g_file_get_path(file)) {
      folders.emplace_back(path);
      g_free(path);
    }
    g_object_unref(file);
  }
  return folders;
}

InstanceClaim claim_instance(const std::string& id, const std::vector<std::string>& folders,
                             InstanceHandlers handlers, bool& handed_over) {
  handed_over = false;
  await_relauncher();
  if (!g_application_id_is_valid(id.c_str())) {
    log::warn(kLog, "not a valid application id, every start runs on its own: " + id);
    return nullptr;
  }
  InstanceClaim instance(new Instance{});
  instance->handlers = std::move(handlers);
  // Not a GtkApplication: the window keeps the program's own name as its desktop id.
  instance->app = g_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(instance->app, "activate", G_CALLBACK(on_activate), instance.get());
  g_signal_connect(instance->app, "open", G_CALLBACK(on_open), instance.get());
  GError* error = nullptr;
  if (!g_application_register(instance->app, nullptr, &error)) {
    log::warn(kLog, std::string("could not claim the library, this start runs on its own: ") +
                        (error ? error->message : "unknown error"));
    g_clear_error(&error);
    return nullptr;
  }
  if (!g_application_get_is_remote(instance->app)) {
    // Held for the process's life; the running loop serves the later starts' calls.
    g_application_hold(instance->app);
    return instance;
  }

  // Another process runs on this library: hand it this start and end.
  if (folders.empty()) {
    g_application_activate(instance->app);
  } else {
    std::vector<GFile*> files;
    for (const auto& f : folders) files.push_back(g_file_new_for_path(f.c_str()));
    g_application_open(instance->app, files.data(), static_cast<gint>(files.size()), "");
    for (GFile* f : files) g_object_unref(f);
  }
  if (GDBusConnection* bus = g_application_get_dbus_connection(instance->app))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  // Said, so that a start that ends at once is not taken for one that failed.
  log::info(kLog, "another process runs on this library; this start was handed to it: " + id);
  handed_over = true;
  return nullptr;
}

}  // namespace korvo::shell
