/*
 * Passes folders named by a start to the page, one at a time. A folder is checked, granted and
 * queued, then offered through an asynchronous script call whose result says whether a listener
 * took it. Only then does it leave the queue and the next one go out; otherwise a timer offers it
 * again. The queue has no lock, so all of this belongs on the main thread.
 */
#include "shell/open_folders.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/json_args.h"
#include "base/log.h"
#include "host/scope.h"

namespace korvo::shell {
namespace {

constexpr const char* kLog = "korvo_lib::instance";
constexpr const char* kEvent = "app://open-folder";
constexpr guint kFirstRetryMs = 100;
constexpr guint kLastRetryMs = 2000;

// True only when a listener took the event: before the page's bridge and its listener are
// there, the folder stays queued.
constexpr const char* kOffer =
    "return typeof window.__korvoEvent === 'function' && "
    "window.__korvoEvent(name, JSON.parse(payload)) === true;";

void offer_next(Shell& shell);

// The wait doubles up to a ceiling: 100, 200, 400, 800, 1600, then 2000 ms each time. A taken
// folder resets it to zero, so the next failure starts at 100 again.
void retry_later(Shell& shell) {
  FolderQueue& queue = shell.folders;
  queue.retry_ms = queue.retry_ms == 0 ? kFirstRetryMs : std::min(kLastRetryMs, queue.retry_ms * 2);
  g_timeout_add(
      queue.retry_ms,
      [](gpointer data) -> gboolean {
        offer_next(*static_cast<Shell*>(data));
        return G_SOURCE_REMOVE;
      },
      &shell);
}

void on_offered(GObject* source, GAsyncResult* result, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  FolderQueue& queue = shell.folders;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, nullptr);
  // A failed call gives no value and counts as not taken, just like any result other than a
  // boolean true.
  const bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  // Must be cleared before offer_next is called again, or that call would return at once.
  queue.offering = false;
  if (!taken) {
    retry_later(shell);
    return;
  }
  // Still the folder that was offered: new ones join at the back, and nothing else removes from
  // the front.
  queue.waiting.pop_front();
  queue.retry_ms = 0;
  offer_next(shell);
}

// Offers the first folder that waits, one at a time so that they reach the page in order.
void offer_next(Shell& shell) {
  FolderQueue& queue = shell.folders;
  // A retry timer that fires while an offer is under way, or after the queue has emptied, ends
  // here without effect.
  if (queue.offering || queue.waiting.empty()) return;
  if (!shell.web_view) {
    retry_later(shell);
    return;
  }
  queue.offering = true;
  const std::string payload =
      json_args::dump_safe(nlohmann::ordered_json{{"path", queue.waiting.front()}});
  // The variant copies both strings, so the payload may go out of scope before the script runs.
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", kEvent);
  g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
  webkit_web_view_call_async_javascript_function(shell.web_view, kOffer, -1,
                                                 g_variant_dict_end(&dict), nullptr, nullptr,
                                                 nullptr, on_offered, &shell);
}

}  // namespace

void open_folder(Shell& shell, const std::string& folder) {
  // The window comes forward even when the folder is then turned down.
  if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
  if (!std::filesystem::is_directory(folder)) {
    log::warn(kLog, "a start named what is not a folder: " + folder);
    return;
  }
  // Granting comes before queueing, so the page never hears of a folder whose grant failed.
  if (Status s = host::scope::granted().grant(folder); !s) {
    log::warn(kLog, s.error());
    return;
  }
  shell.folders.waiting.push_back(folder);
  offer_next(shell);
}

}  // namespace korvo::shell
