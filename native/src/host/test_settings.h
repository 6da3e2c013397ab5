// Settings that only a test run supplies: the JSON file named by KORVO_TEST_SETTINGS, honoured
// only by a process that tests drive (started with --automation, or without a window: korvo-ipc).
// They point the object store at a local fake: the fake's test-only certificate authority, its
// host in the HTTP scope and the page's public settings for its addresses.
//   {"caFile": "/tmp/.../ca.pem", "httpHosts": ["127.0.0.1:40123"],
//    "pageSettings": {"PUBLIC_R2_ENDPOINT": "https://127.0.0.1:40123", ...}}
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/plugin.h"

namespace korvo::host {

inline constexpr const char* kTestSettingsVar = "KORVO_TEST_SETTINGS";

struct TestSettings {
  std::string ca_file;                  // the HTTP client's only trust anchors
  std::vector<std::string> http_hosts;  // each adds "https://<host>/**" to the HTTP scope
  nlohmann::json page_settings = nlohmann::json::object();  // text values by setting name
};

// Reads a settings file; an error names what is wrong.
Result<TestSettings> read_test_settings(const std::string& file);

// The settings of this run: nothing for a process that tests do not drive or when the variable
// is unset; read once. A file that cannot be read ends the process (a test would otherwise
// reach the real network).
const TestSettings* test_settings(const PluginContext& ctx);

// The HTTP scope's patterns: the given ones and those of the test hosts.
std::vector<std::string> http_scope_with_tests(const std::vector<std::string>& scope,
                                               const PluginContext& ctx);

// The page script that hands the test's public settings to the page, or "" without them.
std::string test_settings_page_script(const PluginContext& ctx);

}  // namespace korvo::host
