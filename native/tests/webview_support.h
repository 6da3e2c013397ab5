// Helpers for tests that drive a real WebKitGTK web view on the main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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
