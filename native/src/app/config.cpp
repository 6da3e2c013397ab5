/*
 * Turns the values stamped into the build into the application's configuration. The host list is
 * split at semicolons, then hosts and update endpoint are checked and joined with one default
 * window and a fixed table of granted operations. The first bad value ends the build of the
 * configuration with an error, so no partial configuration gets out. Later permission questions
 * are plain lookups in that table, where absence means refusal.
 */
#include "app/config.h"

#include <sstream>

#include "base/build_stamp.h"
#include "net/url.h"

namespace korvo::config {
namespace {

// Keeps empty entries between separators but yields none for empty text or after a final
// semicolon: "a;;b;" gives "a", "" and "b". build_config_from skips the empty ones.
std::vector<std::string> split_hosts(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string host;
  while (std::getline(in, host, ';')) out.push_back(host);
  return out;
}

// The host is pasted into a URL pattern, so characters with a meaning there, such as '/' and '*',
// must not get through: "*.example.com" is refused. The colon lets a port pass, as in
// "example.com:8443". Explicit ASCII ranges keep the locale out of the answer.
bool valid_host(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The operations granted to the window "main", family by family. The file-system family's two
// scope entries grant no operation and are covered by the "$APPDATA/**" pattern.
Capability default_capability() {
  Capability c;
  // Grants are keyed by family because operation names repeat: "new" appears under image, menu and
  // tray, and each grant stands alone. An operation left out here is refused by allows.
  c.granted = {
      {"app",
       {"bundle_type", "identifier", "name", "version", "shell_version", "register_listener",
        "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title",
        "toggle_maximize",
        "start_dragging"}},
      {"clipboard", {"write_text"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"fs",
       {"exists", "lstat", "mkdir", "open", "read_dir", "read_file", "read_text_file",
        "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "stat", "write",
        "write_file"}},
      {"http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
      {"process", {"exit", "restart"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
        "reset", "save", "set", "values"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return c;
}

}  // namespace

// Matches both names exactly, case included. It does not look at `windows`, so which window is
// asking is for the caller to check.
bool Capability::allows(const std::string& family, const std::string& op) const {
  auto it = granted.find(family);
  return it != granted.end() && it->second.count(op) > 0;
}

// Counts grants, not distinct names: "new" in three families adds three.
size_t Capability::size() const {
  size_t n = 0;
  for (const auto& [family, ops] : granted) n += ops.size();
  return n;
}

// Only gathers the values; build_config_from does the checking.
BuildSettings build_settings() {
  BuildSettings s;
  s.updater_endpoint = stamp::updater_endpoint();
  s.updater_pubkey = stamp::updater_pubkey();
  s.http_hosts = split_hosts(stamp::http_hosts());
  return s;
}

// Takes the settings as an argument, so it gives the same checks to values that do not come from
// the build stamp.
Result<AppConfig> build_config_from(const BuildSettings& settings) {
  AppConfig config;
  config.windows.push_back(WindowConfig{});
  for (const auto& host : settings.http_hosts) {
    if (host.empty()) continue;
    if (!valid_host(host)) return err("invalid host in the HTTP scope: " + host);
    config.scopes.http.push_back("https://" + host + "/**");
  }
  if (!settings.updater_endpoint.empty()) {
    auto url = net::parse_url(settings.updater_endpoint);
    // The null test comes first because the second one dereferences the parsed URL.
    if (!url || !net::https_or_loopback(*url))
      return err("the update endpoint must be an https URL: " + settings.updater_endpoint);
    // The endpoint is stored as it was written; the parsed form serves only the check.
    config.updater.endpoints.push_back(settings.updater_endpoint);
  }
  config.updater.pubkey = settings.updater_pubkey;
  config.capability = default_capability();
  return config;
}

Result<AppConfig> build_config() {
  return build_config_from(build_settings());
}

}  // namespace korvo::config
