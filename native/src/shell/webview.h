// The window, its web view, the page and image schemes, IPC with reply, and event delivery.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "host/host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace korvo::shell {

constexpr const char* kAppOrigin = "korvo://localhost";

struct WebviewOptions {
  bool automation = false;  // hand the web view to WebKit's automation session
};

struct ReplyOutbox;

// The window program's transport: the window and its web view over the host that routes calls.
struct Shell {
  host::Host* host = nullptr;
  WebviewOptions options;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WindowHandle window_handle;            // what commands receive as the calling window
  std::string ipc_token;                 // proves a message came from the app's own main frame
  std::shared_ptr<ReplyOutbox> replies;  // replies on their way to the page
};

// The page's languages (BCP 47) from the user's locale names, most wanted first (as GLib lists
// them: "en_GB.UTF-8", "en_GB", "en", "C"): codeset and modifier variants dropped, "_" read as
// "-". The C and POSIX locales name no language; with nothing else the page gets "en-US", the
// language of its own texts, rather than ICU's POSIX variant (numbers without grouping).
std::vector<std::string> page_languages(const std::vector<std::string>& locale_names);

// Registers the page scheme "korvo" and the "image" scheme on the context; both are secure and
// CORS-enabled. Requests are computed off the main thread and finished on it.
void register_schemes(Shell& shell);

// Creates the configured window with its web view and loads the entry page.
void create_window(Shell& shell, const config::WindowConfig& config);

// Broadcasts one event to the page; any thread.
void emit_event(Shell& shell, const std::string& name, const nlohmann::ordered_json& payload);

}  // namespace korvo::shell
