// Opening URLs and paths with their default applications (no shell is involved), and revealing a
// file in the file manager. Its page script sends link clicks that should leave the app
// (target "_blank", or Ctrl/Shift held) to the system's default handler.
#include <gio/gio.h>

#include "base/handles.h"
#include "base/log.h"
#include "host/capability.h"
#include "host/plugins.h"

namespace korvo::host {
namespace {

constexpr const char* kLog = "korvo_lib::host::opener";

// A plain left click (no Meta or Alt, not handled by the page) on a link whose target is
// "_blank", or such a click on any link with Ctrl or Shift held, opens an http, https, mailto or
// tel URL with the system's handler; the click itself is cancelled.
constexpr const char* kPageScript = R"JS((() => {
  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  const linkOf = (event) => {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    for (const node of path) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) return node;
    }
    return null;
  };
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = linkOf(event);
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, window.location.href);
    } catch {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    event.preventDefault();
    if (typeof window.__korvoIpc === 'function') {
      window.__korvoIpc('plugin:opener|open_url', { url: url.href });
    }
  });
})();
)JS";

Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    GErrorPtr owned(error);
    return err(owned ? owned->message : "no application can open " + uri);
  }
  return ok_status();
}

std::string file_uri(const std::string& path) {
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  GFreePtr<char> uri(g_file_get_uri(file.get()));
  return uri.get();
}

CmdResult op_open_url(const config::AppConfig& config, PluginContext&, const nlohmann::json& args) {
  auto url = url_arg(args, "url");
  if (!url) return std::move(url).take_error();
  if (!scope::url_allowed(config.scopes.opener_urls, *url))
    return err("Not allowed to open url " + url->normalized);
  if (Status s = launch_default(url->normalized); !s) return std::move(s).take_error();
  return nlohmann::json(nullptr);
}

// Where the path really lies, once the grant found it inside; the application is handed that
// location. A path outside is refused with one text whether or not it exists.
Result<std::string> checked_path(const config::AppConfig& config, const PluginContext& ctx,
                                 const nlohmann::json& args) {
  auto path = path_arg(args, "path");
  if (!path) return path;
  grant::Decision d = opener_decision(config, ctx, *path);
  switch (d.verdict) {
    case grant::Verdict::Opened:
      return d.real;
    case grant::Verdict::Failed:
      return err("No such file: " + *path);
    default:
      return err(opener_refusal_text(*path));
  }
}

CmdResult op_open_path(const config::AppConfig& config, PluginContext& ctx,
                       const nlohmann::json& args) {
  auto path = checked_path(config, ctx, args);
  if (!path) return std::move(path).take_error();
  if (Status s = launch_default(file_uri(*path)); !s) return std::move(s).take_error();
  return nlohmann::json(nullptr);
}

// Asks the file manager to show the item selected (org.freedesktop.FileManager1); without one,
// opens the folder that holds it.
CmdResult op_reveal(const config::AppConfig& config, PluginContext& ctx,
                    const nlohmann::json& args) {
  auto path = checked_path(config, ctx, args);
  if (!path) return std::move(path).take_error();
  std::string uri = file_uri(*path);
  GError* error = nullptr;
  GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus) {
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return nlohmann::json(nullptr);
    }
  }
  if (error) {
    log::debug(kLog, std::string("no file manager service: ") + error->message);
    g_error_free(error);
  }
  GRef<GFile> file(g_file_new_for_path(path->c_str()));
  GRef<GFile> parent(g_file_get_parent(file.get()));
  GFreePtr<char> folder_uri(g_file_get_uri(parent ? parent.get() : file.get()));
  if (Status s = launch_default(folder_uri.get()); !s) return std::move(s).take_error();
  return nlohmann::json(nullptr);
}

}  // namespace

Plugin opener_plugin(const config::AppConfig& config) {
  using Op = CmdResult (*)(const config::AppConfig&, PluginContext&, const nlohmann::json&);
  auto with_config = [&config](Op op) -> PluginOp {
    return [&config, op](PluginContext& ctx, const nlohmann::json& args) {
      return op(config, ctx, args);
    };
  };
  Plugin p;
  p.name = "opener";
  p.ops = {{"open_url", with_config(op_open_url)},
           {"open_path", with_config(op_open_path)},
           {"reveal_item_in_dir", with_config(op_reveal)}};
  p.page_script = kPageScript;
  return p;
}

}  // namespace korvo::host
