#include "shell/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/build_stamp.h"
#include "base/child_processes.h"
#include "base/data_folder.h"
#include "base/file_write.h"
#include "base/log.h"
#include "host/host.h"
#include "host/self_update.h"
#include "host/test_settings.h"
#include "shell/assets.h"
#include "shell/image_scheme.h"
#include "shell/ipc_channel.h"
#include "shell/ipc_outbox.h"
#include "shell/main_queue.h"
#include "shell/page_scheme.h"
#include "shell/page_watchdog.h"
#include "shell/window_state.h"

namespace korvo::shell {
namespace {

constexpr const char* kLog = "korvo_lib::shell::webview";
constexpr const char* kAllowApp[] = {"korvo://localhost/*", nullptr};

// The bundle's 32 x 32 icon: the default for every window, and the main window's own.
void set_window_icon(GtkWindow* window) {
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

void add_app_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowApp, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// --- Navigation ----------------------------------------------------------------------------------

// A desktop program shows no browser menu: Reload would reload the program's page, and Inspect
// Element open an inspector a release has no business with. The page's own handlers still see
// the right click.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  log::debug(kLog, "context menu refused");
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_app_uri(uri)) return FALSE;
  log::warn(kLog, std::string("navigation refused: ") + (uri ? uri : ""));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A new document has no calls of the old one to wait for.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) start_new_document(*static_cast<Shell*>(data));
}

// --- A page that is gone -------------------------------------------------------------------------

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended";
  }
  return "ended";
}

// Within this time of the last ending, an ending counts as the same page ending again.
constexpr std::chrono::seconds kEndedAgainWithin{60};

// A web process that ends (or that the watchdog ended, its page no longer running) leaves the
// window blank for good; the page starts again in a new one, from the start page (the page it was
// on may be what ended it), which tells the user so. The start page reopens the last folder; one
// that ended again soon after does not, or a picture that ends the process would end it for good.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // The program ends its helpers on its way out (the reset): a page loaded again now would start
  // a web process that the exit cuts short, and the web engine aborts the whole program on that.
  if (child_processes::ending()) {
    log::info(kLog, "the page's web process ended with the program");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool again = shell.page_ended_at && now - *shell.page_ended_at < kEndedAgainWithin;
  shell.page_ended_at = now;
  const char* why = termination_text(reason);
  log::error(kLog, std::string("the page's web process ") + why +
                       (again ? " again; loading the start page" : "; loading the page again"));
  std::string page =
      std::string(kAppOrigin) + "/index.html?recovered=" + (again ? "again" : "ended");
  webkit_web_view_load_uri(view, page.c_str());
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->web_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  const auto* shell = static_cast<Shell*>(data);
  webkit_application_info_set_name(info, shell->host->config().product_name.c_str());
  // The version the program was stamped with (a release build carries its own).
  if (auto version = host::update::parse_version(shell->host->config().version)) {
    webkit_application_info_set_version(info, static_cast<guint64>(version->major),
                                        static_cast<guint64>(version->minor),
                                        static_cast<guint64>(version->patch));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// The window's chrome: a client-side header area with the window buttons and no title text
// (the title is hidden; the page draws its own header bar below it). Setting a title bar clears
// the window's title, so this comes first. The minimum size holds for the page itself, which the
// header area and the window's frame would otherwise eat into.
void add_header_area(GtkWindow* window, GtkWidget* page, const config::WindowConfig& config) {
  gtk_window_set_resizable(window, config.resizable);
  gtk_widget_set_size_request(page, config.min_width, config.min_height);
  if (!config.decorated) {
    gtk_window_set_decorated(window, FALSE);
    return;
  }
  if (!config.hidden_title) return;
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_label_new(nullptr));
  gtk_widget_set_name(header, "korvo-header");
  gtk_window_set_titlebar(window, header);
}

}  // namespace

std::vector<std::string> page_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> languages;
  for (const std::string& name : locale_names) {
    if (name.empty() || name.find_first_of(".@") != std::string::npos) continue;
    if (name == "C" || name == "POSIX") continue;
    std::string tag = name;
    for (char& c : tag)
      if (c == '_') c = '-';
    if (std::find(languages.begin(), languages.end(), tag) == languages.end())
      languages.push_back(std::move(tag));
  }
  if (languages.empty()) languages.emplace_back("en-US");
  return languages;
}

// The web view's context. WebKit's own data (storage, local storage, media keys, HSTS) and its
// caches (WebKitCache, CacheStorage) go to the data directory, so that a reset removes them;
// its default would put the caches under the user's cache folder, out of the reset's reach.
//
// The web process measures its own memory now and then and, once it holds more than about what
// the grid needs with a screenful of pictures, lets go of what it keeps only in case: pictures
// no longer shown, caches, and its allocators' free memory. At WebKit's defaults it would not
// start before a third of the computer's memory (at most 1 GiB). The critical release, which
// also throws away the page's compiled code (costing frames; with an early mark the page was
// lost in the middle of a long scroll), keeps WebKit's mark of half the limit; the process is
// never killed. Each measurement stops the page's main thread for a frame or two (40-90 ms in a
// scroll through a large folder), whether or not anything is released, so it runs every few
// minutes, not seconds: what a scroll leaves behind is freed as the pictures leave the page
// (the cache model below), and measuring every 5 s kept no less after two passes.
constexpr guint kWebMemoryLimitMiB = 1024;
constexpr double kWebReleaseFromMiB = 96;
constexpr double kWebMemoryPollSeconds = 300;

struct MemoryPressureSettingsDeleter {
  void operator()(WebKitMemoryPressureSettings* s) const {
    webkit_memory_pressure_settings_free(s);
  }
};

WebKitWebContext* make_context(const std::filesystem::path& data_dir) {
  std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsDeleter> memory(
      webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(memory.get(), kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(
      memory.get(), kWebReleaseFromMiB / kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_poll_interval(memory.get(), kWebMemoryPollSeconds);
  if (data_dir.empty())
    return WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory.get(), nullptr));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", data_dir.c_str(), nullptr);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory.get(), nullptr));
  g_object_unref(data);  // the context holds it
  return context;        // lives as long as the program
}

namespace {

// WebKit keeps the web inspector's storage (its settings, local storage, IndexedDB, caches) in
// folders of its own below the user's data and cache folders, whatever the context's data
// manager says, and offers no way to move them: the reset removes them with the data directory.
// The API version in their names is the one this program is built against.
std::vector<std::filesystem::path> inspector_dirs() {
  const std::filesystem::path own = std::filesystem::path("webkitgtk-4.1") / "WebInspector";
  return {std::filesystem::path(g_get_user_data_dir()) / own,
          std::filesystem::path(g_get_user_cache_dir()) / own};
}

// Every WebKit program of the user shares those folders: one that Korvo makes is marked, so
// that the reset takes only what Korvo brought.
void claim_new_dirs(const std::vector<std::filesystem::path>& dirs) {
  for (const std::filesystem::path& dir : dirs) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) continue;
    if (!std::filesystem::create_directories(dir, ec)) {
      log::warn(kLog, "Cannot make " + dir.string() + ": " + ec.message());
      continue;
    }
    if (file_write::Outcome marked = file_write::replace(dir / kMadeByKorvo, ""); !marked)
      log::warn(kLog, "Cannot mark " + dir.string() + " as Korvo's: " + marked.failure->message());
  }
}

}  // namespace

void register_schemes(Shell& shell) {
  shell.context = make_context(shell.host->plugin_context().data_dir);
  shell.host->app().handle.paths.web_view_dirs = inspector_dirs();
  // Pictures the page no longer shows are let go of at once: a thumbnail scrolled back to comes
  // again from its cache on disk, cheaply, while the models that keep them in memory held a
  // hundred MiB and more after a scroll through a large folder. The model also turns off the
  // back-forward cache and the caching of remote content (the map's tiles), which a one-page
  // program on its own schemes can do without.
  webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The web view reads the C.UTF-8 locale as a language "C", so JavaScript's number and date
  // formats fall back to ICU's POSIX variant; it gets the user's languages spelled out instead.
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) names.emplace_back(*name);
  std::vector<std::string> languages = page_languages(names);
  std::vector<const gchar*> list;
  for (const std::string& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(shell.context, list.data());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context);
  for (const char* scheme : {"korvo", "image"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(shell.context, "korvo", on_page_scheme, &shell, nullptr);
  webkit_web_context_register_uri_scheme(shell.context, "image", on_image_scheme, &shell, nullptr);
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(shell.context, TRUE);
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started),
                     &shell);
  }
}

void create_window(Shell& shell, const config::WindowConfig& config) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  add_app_script(manager, open_ipc_channel(shell, manager));
  for (const auto& script : shell.host->plugins().page_scripts()) add_app_script(manager, script);
  // The page offers the web inspector only where there is one.
  if (stamp::developer_build())
    add_app_script(manager,
                   "Object.defineProperty(window, '__korvoDeveloperBuild', { value: true });");
  if (shell.options.automation) {
    std::string settings = host::test_settings_page_script(shell.host->plugin_context());
    if (!settings.empty()) add_app_script(manager, settings);
  }

  WebKitSettings* settings = webkit_settings_new();
  // The web inspector is for the people who work on Korvo: a release has none.
  webkit_settings_set_enable_developer_extras(settings, stamp::developer_build());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  shell.web_view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "user-content-manager", manager,
      "settings", settings, "is-controlled-by-automation", shell.options.automation, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  g_signal_connect(shell.web_view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.web_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(shell.web_view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(shell.web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &shell);
  watch_page(shell);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  add_header_area(GTK_WINDOW(window), GTK_WIDGET(shell.web_view), config);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  set_window_icon(GTK_WINDOW(window));
  gtk_widget_set_name(window, config.label.c_str());
  const std::filesystem::path& data_dir = shell.host->plugin_context().data_dir;
  keep_window_state(
      GTK_WINDOW(window),
      data_dir.empty() ? std::filesystem::path() : data_folder::window_state(data_dir), config);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.web_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  shell.window = window;
  shell.host->plugin_context().window = GTK_WINDOW(window);

  if (stamp::developer_build())
    shell.window_handle.open_devtools = [&shell]() -> Status {
      return call_on_main([&shell]() -> Status {
        if (!shell.web_view) return err("no web view");
        claim_new_dirs(shell.host->app().handle.paths.web_view_dirs);
        webkit_web_inspector_show(webkit_web_view_get_inspector(shell.web_view));
        return ok_status();
      });
    };

  std::string page = std::string(kAppOrigin) + "/" + config.page;
  webkit_web_view_load_uri(shell.web_view, page.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace korvo::shell
