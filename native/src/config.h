// The application configuration, fixed when the program is built.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace korvo::config {

inline constexpr const char* kProductName = "Korvo";
inline constexpr const char* kIdentifier = "com.dx5.korvo";
inline constexpr const char* kVersion = KORVO_VERSION;

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Korvo";
  int width = 1200;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool hidden_title = true;  // overlay title bar: the page draws the header area itself
};

struct AppConfig {
  std::string product_name = kProductName;
  std::string identifier = kIdentifier;
  std::string version = kVersion;
  std::vector<WindowConfig> windows;
};

// Builds the configuration; runs on its own thread at start-up.
Result<AppConfig> build_config();

}  // namespace korvo::config
