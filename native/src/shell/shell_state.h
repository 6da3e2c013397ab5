// The shell's shared state: the window program's one record of its window, web view and IPC
// channel, and the app's own origin.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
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

// How the page's watchdog (page_watchdog.h) asks the page whether it still runs.
struct WatchdogTimes {
  std::chrono::milliseconds interval{2000};  // between one answer and the next question
  std::chrono::milliseconds limit{10000};    // without an answer before the process is ended
};

struct WebviewOptions {
  bool automation = false;  // hand the web view to WebKit's automation session
  WatchdogTimes watchdog;
};

struct ReplyOutbox;

// Folders for the page to open (open_folders.h), in the order the starts named them. Main
// thread.
struct FolderQueue {
  std::deque<std::string> waiting;
  bool offering = false;  // the first is being offered to the page
  unsigned retry_ms = 0;  // the wait before the next offer, growing while the page takes none
};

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
  FolderQueue folders;
  // When the page's web process last ended: a page that ends again soon after is loaded without
  // reopening where it was, which may be what ends it.
  std::optional<std::chrono::steady_clock::time_point> page_ended_at;
};

// True for the app's own origin and the pages under it.
bool is_app_uri(const char* uri);

}  // namespace korvo::shell
