/*
 * Reads an optional JSON settings file, at most once per process, and turns it into extra HTTP
 * scope patterns and a script for the page. The reader checks the shape of each known key, and the
 * accessor caches the result. The last two functions go through that accessor, so without settings
 * they return the scope unchanged and an empty script.
 */
#include "host/test_settings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace korvo::host {
namespace {

bool driven_by_tests(const PluginContext& ctx) {
  return ctx.automation || ctx.window == nullptr;
}

}  // namespace

Result<TestSettings> read_test_settings(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return err("cannot read the test settings in " + file);
  std::stringstream text;
  text << in.rdbuf();
  // Bad JSON gives a discarded value rather than an exception, so it gets the same error as a
  // document that is not an object.
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return err("the test settings in " + file + " are not a JSON object");
  TestSettings out;
  // Each key is optional and keeps its default when absent; unknown keys are ignored.
  if (auto it = j.find("caFile"); it != j.end()) {
    if (!it->is_string()) return err("caFile must be text");
    out.ca_file = it->get<std::string>();
  }
  if (auto it = j.find("httpHosts"); it != j.end()) {
    if (!it->is_array()) return err("httpHosts must be a list of hosts");
    for (const auto& host : *it) {
      if (!host.is_string() || host.get<std::string>().empty())
        return err("httpHosts must be a list of hosts");
      out.http_hosts.push_back(host.get<std::string>());
    }
  }
  if (auto it = j.find("pageSettings"); it != j.end()) {
    if (!it->is_object()) return err("pageSettings must be an object of texts");
    for (const auto& [name, value] : it->items())
      if (!value.is_string()) return err("pageSettings must be an object of texts: " + name);
    out.page_settings = *it;
  }
  return out;
}

const TestSettings* test_settings(const PluginContext& ctx) {
  // Tested before the once-flag, so a call from an ordinary context does not use up the single
  // read.
  if (!driven_by_tests(ctx)) return nullptr;
  static std::once_flag once;
  static std::optional<TestSettings> settings;
  std::call_once(once, [] {
    const char* file = std::getenv(kTestSettingsVar);
    if (!file || !*file) return;
    auto read = read_test_settings(file);
    if (!read) {
      std::fprintf(stderr, "korvo: %s\n", read.error().c_str());
      // Ends at once, without running destructors or exit handlers.
      std::_Exit(1);
    }
    settings = std::move(*read);
  });
  // Points into static storage, so the caller must not free it.
  return settings ? &*settings : nullptr;
}

std::vector<std::string> http_scope_with_tests(const std::vector<std::string>& scope,
                                               const PluginContext& ctx) {
  std::vector<std::string> out = scope;
  if (const TestSettings* t = test_settings(ctx))
    for (const auto& host : t->http_hosts) out.push_back("https://" + host + "/**");
  return out;
}

std::string test_settings_page_script(const PluginContext& ctx) {
  const TestSettings* t = test_settings(ctx);
  if (!t || t->page_settings.empty()) return "";
  // The JSON dump serves as a script object literal. Object.freeze is shallow, which suffices
  // because the reader admits only text values.
  return "Object.defineProperty(window, '__korvoTestSettings', { value: Object.freeze(" +
         t->page_settings.dump() + "), writable: false, configurable: false });\n";
}

}  // namespace korvo::host
