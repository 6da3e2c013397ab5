// The window's size and whether it was maximised, kept in the data folder so that the next start
// opens the window as it was left.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/config.h"
#include "base/result.h"

namespace korvo::shell {

struct WindowState {
  int width = 0;
  int height = 0;
  bool maximized = false;
};

// The state stored in `text`, or none when it is not one (damaged, or a size outside what the
// window may take: below its minimum or beyond any screen).
std::optional<WindowState> parse_window_state(const std::string& text,
                                              const config::WindowConfig& config);
std::string window_state_text(const WindowState& state);

// Opens `window` as `file` says it was left (else at the configured size), and keeps the file up
// to date as the window is resized, maximised or restored. An empty `file` keeps nothing.
void keep_window_state(GtkWindow* window, const std::filesystem::path& file,
                       const config::WindowConfig& config);

}  // namespace korvo::shell
