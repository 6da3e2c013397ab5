/*
 * Restores a window's size and maximised flag from a small JSON file and writes them back as they
 * change. keep_window_state applies the stored or configured state and attaches one heap-allocated
 * Keeper to the window, which every handler here then shares. The resize and state handlers only
 * restart a timer; save, run when that fires and again on destroy, reads the window and writes the
 * file if something differs.
 */
#include "shell/window_state.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/file_write.h"
#include "base/log.h"

namespace korvo::shell {
namespace {

constexpr const char* kLog = "korvo_lib::shell::window_state";
// Wider or taller than any screen: a file that says so is not the window's.
constexpr int kLargest = 32768;
// A drag of the window's edge resizes it many times a second: the file is written once it rests.
constexpr guint kSaveAfterMs = 300;

struct Keeper {
  GtkWindow* window = nullptr;
  std::filesystem::path file;
  WindowState state;
  // What the file is known to hold, from a valid read or a successful write. While it is empty,
  // save writes whatever the state is.
  std::optional<WindowState> saved;
  guint timer = 0;
};

bool same(const WindowState& a, const WindowState& b) {
  return a.width == b.width && a.height == b.height && a.maximized == b.maximized;
}

// Read once the window rests, not from each event: the size that maximising gives the window
// may come before the news that it is maximised, and the size to come back to is the window's
// own, never the screen's.
void take_state(Keeper& keeper) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(keeper.window));
  // With no GdkWindow there is nothing to ask, so the state last read stands.
  if (!gdk) return;
  const GdkWindowState now = gdk_window_get_state(gdk);
  keeper.state.maximized = (now & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // A window last read at 1200x800 and then maximised is thus stored as 1200x800 with the flag
  // set.
  if (now & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) return;
  gtk_window_get_size(keeper.window, &keeper.state.width, &keeper.state.height);
}

void save(Keeper& keeper) {
  if (keeper.timer) g_source_remove(keeper.timer);
  keeper.timer = 0;
  take_state(keeper);
  if (keeper.saved && same(*keeper.saved, keeper.state)) return;
  // Into the data folder only while it is there: after a reset nothing is made in its place.
  if (file_write::Outcome written =
          file_write::replace(keeper.file, window_state_text(keeper.state));
      !written) {
    // `saved` stays as it was, so the next save tries the write again.
    log::warn(kLog, "Cannot keep the window's size: " + written.failure->message());
    return;
  }
  keeper.saved = keeper.state;
}

gboolean on_save_due(gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  // Cleared first, or save would remove the source now being dispatched, which the return value
  // already ends.
  keeper->timer = 0;
  save(*keeper);
  return G_SOURCE_REMOVE;
}

void save_soon(Keeper& keeper) {
  // Events at 0, 100 and 200 ms thus lead to a single save, at about 500 ms.
  if (keeper.timer) g_source_remove(keeper.timer);
  keeper.timer = g_timeout_add(kSaveAfterMs, on_save_due, &keeper);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  save_soon(*static_cast<Keeper*>(data));
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  save_soon(*static_cast<Keeper*>(data));
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  save(*static_cast<Keeper*>(data));
}

void free_keeper(gpointer data) {
  auto* keeper = static_cast<Keeper*>(data);
  // A pending timer holds a bare pointer to the Keeper and would fire on freed memory.
  if (keeper->timer) g_source_remove(keeper->timer);
  delete keeper;
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<WindowState> parse_window_state(const std::string& text,
                                              const config::WindowConfig& config) {
  // Without exceptions, damaged text gives a discarded value, which is no object and is turned
  // away by the next check.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto width = json.find("width");
  const auto height = json.find("height");
  const auto maximized = json.find("maximized");
  if (width == json.end() || !width->is_number_integer() || height == json.end() ||
      !height->is_number_integer() || maximized == json.end() || !maximized->is_boolean())
    return std::nullopt;
  // Compared as long long before narrowing: 5000000000 is refused here, where an int could not
  // hold it.
  const auto w = width->get<long long>();
  const auto h = height->get<long long>();
  if (w < config.min_width || h < config.min_height || w > kLargest || h > kLargest)
    return std::nullopt;
  return WindowState{static_cast<int>(w), static_cast<int>(h), maximized->get<bool>()};
}

std::string window_state_text(const WindowState& state) {
  nlohmann::ordered_json json;
  json["width"] = state.width;
  json["height"] = state.height;
  json["maximized"] = state.maximized;
  return json.dump() + "\n";
}

void keep_window_state(GtkWindow* window, const std::filesystem::path& file,
                       const config::WindowConfig& config) {
  if (file.empty()) {
    gtk_window_set_default_size(window, config.width, config.height);
    return;
  }
  // The configured size stands unless the file gives a valid one; a file that cannot be read is
  // passed over silently.
  auto* keeper = new Keeper{window, file, WindowState{config.width, config.height, false}, {}, 0};
  if (std::optional<std::string> text = read_text(file)) {
    if (std::optional<WindowState> left = parse_window_state(*text, config)) {
      keeper->state = *left;
      keeper->saved = *left;
    } else {
      log::warn(kLog, "Ignoring " + file.string() + ": not a window size this window can take");
    }
  }
  gtk_window_set_default_size(window, keeper->state.width, keeper->state.height);
  if (keeper->state.maximized) gtk_window_maximize(window);
  // The window owns the Keeper from here on. Call this once per window: setting the same key again
  // would free the first Keeper while its handlers still point to it.
  g_object_set_data_full(G_OBJECT(window), "korvo-window-state", keeper, free_keeper);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), keeper);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), keeper);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), keeper);
}

}  // namespace korvo::shell
