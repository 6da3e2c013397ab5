// The application configuration, fixed when the program is built: identity, the one window,
// security settings, the updater, the capability granted to the front end and its scopes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/product.h"
#include "base/result.h"

namespace korvo::config {

inline constexpr const char* kProductName = product::kName;
inline constexpr const char* kIdentifier = product::kIdentifier;

struct PackageInfo {
  std::string name = "korvo";
  std::string description = "Korvo — desktop photo management";
  std::string authors = "Quillon";
};

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Korvo";
  int width = 1200;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focus = true;
  bool hidden_title = true;  // overlay title bar: the page draws the header area itself
  // Where the window buttons sit on a platform that overlays them on the page.
  int buttons_x = 16;
  int buttons_y = 26;
};

struct SecurityConfig {
  // No content-security policy: the pages are served unchanged.
  std::string csp;
  // The shell's asset protocol; the front end does not use it (pictures come through `image`).
  bool asset_protocol = true;
  std::vector<std::string> asset_scope = {"$APPDATA/**", "$HOME/**"};
};

// Path patterns use "$APPDATA", "$HOME" and "$RESOURCE"; "**" matches any number of levels
// (the folder itself included), "*" anything within one level. URL patterns are
// "scheme://host/path" or "scheme:*". Nothing is denied: whatever no pattern allows is refused.
struct ScopeConfig {
  std::vector<std::string> fs = {"$APPDATA/**", "$RESOURCE/**"};  // plus the picked folders
  std::vector<std::string> opener_paths = {"$APPDATA/**"};        // plus the picked folders
  std::vector<std::string> opener_urls = {"mailto:*", "tel:*", "http://*", "https://*"};
  std::vector<std::string> http;  // "https://<host>/**" for each configured host, in order
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the release manifest; empty when the build has none
  std::string pubkey;  // Base64 of a minisign public-key file (comment line and key line)
};

// The shell operations that the window "main" may call, by plugin family.
struct Capability {
  std::string identifier = "default";
  std::vector<std::string> windows = {"main"};
  std::map<std::string, std::set<std::string>> granted;

  bool allows(const std::string& family, const std::string& op) const;
  size_t size() const;
};

struct AppConfig {
  std::string product_name = kProductName;
  std::string identifier = kIdentifier;
  std::string version = product::version();
  PackageInfo package;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  ScopeConfig scopes;
  UpdaterConfig updater;
  Capability capability;
};

// The hosts and keys that a build supplies; empty ones are left out of the configuration.
struct BuildSettings {
  std::string updater_endpoint;  // https URL of latest.json on the releases bucket
  std::string updater_pubkey;
  std::vector<std::string> http_hosts;  // the eight hosts of the HTTP scope, in order
};

// The settings this program was built with.
BuildSettings build_settings();

// Builds the configuration from a build's settings.
Result<AppConfig> build_config_from(const BuildSettings& settings);

// Builds this program's configuration; runs on its own thread at start-up.
Result<AppConfig> build_config();

}  // namespace korvo::config
