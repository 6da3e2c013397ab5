#include "shell/single_instance.h"

#include <gio/gio.h>

#include <cstring>

#include "base/log.h"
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
