// Helpers for tests that drive a real WebKitGTK web view on the main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "host/host.h"
#include "shell/shell.h"
#include "shell/webview.h"

namespace korvo::test {

// Runs the main loop until `done` or the deadline; false on time-out. Sleeps briefly between
// polls so that tests running side by side do not starve each other.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Starts the window program's shell over `host` as the program does (on the loop, the host's
// start with the schemes and the windows before the setup hook) and waits until the window's page
// is the app's own; false on time-out. One per process: the schemes can be registered only once.
inline bool start_shell(host::Host& host, shell::Shell& shell) {
  shell.host = &host;
  shell::start_window_shell(shell);
  return spin_until([&] {
    return shell.web_view && gtk_widget_get_mapped(shell.window) &&
           !webkit_web_view_is_loading(shell.web_view) &&
           g_str_has_prefix(webkit_web_view_get_uri(shell.web_view), "korvo://localhost/");
  });
}

// Evaluates `script` in the page and returns its value as text ("" on failure).
inline std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Out {
    bool done = false;
    std::string value;
  } out;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (v) {
          char* s = jsc_value_to_string(v);
          o->value = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  spin_until([&] { return out.done; });
  return out.value;
}

}  // namespace korvo::test
