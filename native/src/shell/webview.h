// The window, its web view, the page and image schemes, IPC with reply, and event delivery.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "shell/host.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;

namespace korvo::shell {

constexpr const char* kAppOrigin = "korvo://localhost";

struct WebviewOptions {
  bool automation = false;  // hand the web view to WebKit's automation session
};

// The window program's transport: the window and its web view over the host that routes calls.
struct Shell {
  Host* host = nullptr;
  WebviewOptions options;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WindowHandle window_handle;  // what commands receive as the calling window
  std::string ipc_token;       // proves a message came from the app's own main frame
};

// Registers the page scheme "korvo" and the "image" scheme on the context; both are secure and
// CORS-enabled. Requests are computed off the main thread and finished on it.
void register_schemes(Shell& shell);

// Creates the configured window with its web view and loads the entry page.
void create_window(Shell& shell, const config::WindowConfig& config);

// Broadcasts one event to the page; any thread.
void emit_event(Shell& shell, const std::string& name, const nlohmann::ordered_json& payload);

}  // namespace korvo::shell
