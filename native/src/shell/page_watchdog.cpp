#include "shell/page_watchdog.h"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/log.h"

namespace korvo::shell {
namespace {

constexpr const char* kLog = "korvo_lib::shell::watchdog";
// The question runs in a script world of its own: the page's scripts can neither see nor answer
// it, and it carries nothing of the IPC channel.
constexpr const char* kWorld = "korvo-watchdog";

struct Watch {
  WebKitWebView* view = nullptr;  // not held: the watch lives as long as the view
  WatchdogTimes times;
  gint64 tick = 0;  // microseconds between ticks
  guint timer = 0;
  uint64_t asked = 0;     // the last question's number
  uint64_t answered = 0;  // the last number answered (an error counts: the page is not stuck)
  gint64 asked_at = 0;    // monotonic, microseconds
  gint64 ticked_at = 0;
};

gint64 micros(std::chrono::milliseconds ms) {
  return gint64(ms.count()) * 1000;
}

struct Question {
  Watch* watch;
  uint64_t number;
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* question = static_cast<Question*>(data);
  // The call holds the view, and so the watch, until it has answered.
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
    g_object_unref(value);
  Watch& watch = *question->watch;
  if (question->number > watch.answered) watch.answered = question->number;
  delete question;
}

// A developer paused in the inspector's debugger holds the page still on purpose.
bool inspected(WebKitWebView* view) {
  return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view)) != nullptr;
}

gboolean on_tick(gpointer data) {
  auto& watch = *static_cast<Watch*>(data);
  const gint64 now = g_get_monotonic_time();
  // A main loop that stood still itself (a long native call, a suspended computer) has not
  // yet read the answers that came meanwhile: the page's time starts again.
  const bool loop_stalled =
      watch.ticked_at != 0 && now - watch.ticked_at > std::max<gint64>(1'000'000, 4 * watch.tick);
  watch.ticked_at = now;
  const bool waiting = watch.asked > watch.answered;
  if (waiting && (loop_stalled || inspected(watch.view))) {
    watch.asked_at = now;
    return G_SOURCE_CONTINUE;
  }
  if (waiting) {
    if (now - watch.asked_at < micros(watch.times.limit)) return G_SOURCE_CONTINUE;
    log::error(kLog, "the page has not answered for " +
                         std::to_string((now - watch.asked_at) / 1'000'000) +
                         " s; ending its web process");
    // Its question is forgotten: the page that comes next is asked anew.
    watch.answered = watch.asked;
    webkit_web_view_terminate_web_process(watch.view);
    return G_SOURCE_CONTINUE;
  }
  if (now - watch.asked_at < micros(watch.times.interval)) return G_SOURCE_CONTINUE;
  watch.asked_at = now;
  auto* question = new Question{&watch, ++watch.asked};
  webkit_web_view_evaluate_javascript(watch.view, "0", -1, kWorld, nullptr, nullptr, on_answer,
                                      question);
  return G_SOURCE_CONTINUE;
}

void forget(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  g_source_remove(watch->timer);
  delete watch;
}

}  // namespace

void watch_page(Shell& shell) {
  const WatchdogTimes times = shell.options.watchdog;
  auto* watch = new Watch{shell.web_view, times};
  watch->asked_at = g_get_monotonic_time();
  // Ticks finer than the interval, so that a late answer is seen soon after the limit.
  const auto tick = std::max<int64_t>(50, std::min(times.interval, times.limit).count() / 4);
  watch->tick = tick * 1000;
  watch->timer = g_timeout_add(guint(tick), on_tick, watch);
  g_object_set_data_full(G_OBJECT(shell.web_view), "korvo-watchdog", watch, forget);
}

}  // namespace korvo::shell
