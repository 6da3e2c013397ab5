/*
 * Builds the default configuration with one window, itself all defaults.
 */
#include "config.h"

namespace korvo::config {

Result<AppConfig> build_config() {
  AppConfig config;
  config.windows.push_back(WindowConfig{});
  return config;
}

}  // namespace korvo::config
