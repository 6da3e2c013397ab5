// The shell's shared state: the window program's one record of its window, web view and IPC
// channel, and the app's own origin.
#pragma once

#include <memory>
#include <string>

#include "base/app_handle.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace korvo::host {
class Host;
}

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

// True for the app's own origin and the pages under it.
bool is_app_uri(const char* uri);

}  // namespace korvo::shell
