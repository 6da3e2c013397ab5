/*
 * Decides whether a plugin call may run. The function built by `capability_check_for` first asks
 * the configuration whether the operation is granted at all, then matches the paths or URL in its
 * arguments against the configured scopes. File-system paths go through a path scope, opener paths
 * through a grant that opens the file, and URLs through pattern lists. Scopes are rebuilt for each
 * check from the configuration and the folders granted so far, so a newly granted folder counts
 * from the next call.
 */
#include "host/capability.h"

#include "base/data_folder.h"
#include "base/log.h"
#include "base/utf8.h"
#include "host/plugins.h"
#include "host/test_settings.h"

namespace korvo::host {
namespace {

constexpr const char* kLog = "korvo_lib::host::capability";

// One path argument of an operation: its name in the JSON arguments, and whether a symlink in the
// path's last place is followed before the path is matched.
struct PathRule {
  const char* key;
  scope::Follow follow;
};

// The path arguments of the file-system operations this shell implements. An operation of a
// scoped family without a rule here is refused: nothing reaches a path unchecked.
const std::map<std::string, std::vector<PathRule>>& fs_rules() {
  // Operations that act on the entry itself (`lstat`, `rename`, `exists`) do not follow a final
  // link; those that reach its target do. For a link /a/l to /b/x, `stat` is judged by /b/x and
  // `lstat` by /a/l. The mode has to match what the operation does, or the check would judge
  // another file than the one used.
  static const std::map<std::string, std::vector<PathRule>> rules = {
      {"exists", {{"path", scope::Follow::NotFinal}}},
      {"read_dir", {{"path", scope::Follow::Final}}},
      {"stat", {{"path", scope::Follow::Final}}},
      {"lstat", {{"path", scope::Follow::NotFinal}}},
      {"read_file", {{"path", scope::Follow::Final}}},
      {"rename", {{"oldPath", scope::Follow::NotFinal}, {"newPath", scope::Follow::NotFinal}}},
  };
  return rules;
}

void add_patterns(scope::PathScope& scope, const std::vector<std::string>& patterns,
                  const scope::Bases& bases) {
  // Each base also counts by its real location, so a data folder reached through a symlink
  // still matches once resolved.
  scope::Bases real{scope::resolve_existing(bases.app_data, scope::Follow::Final),
                    scope::resolve_existing(bases.home, scope::Follow::Final),
                    scope::resolve_existing(bases.resource, scope::Follow::Final)};
  // A pattern that does not expand is skipped and allows nothing.
  for (const auto& pattern : patterns) {
    if (auto p = scope::expand_pattern(pattern, bases)) scope.allow(*p);
    if (auto p = scope::expand_pattern(pattern, real)) scope.allow(*p);
  }
}

// A granted folder is allowed with everything below it.
void add_granted(scope::PathScope& scope) {
  for (const auto& folder : scope::granted().folders()) scope.allow({folder, "**"});
}

// The grant's folders of a configuration's patterns ("$X/**"; other globs grant nothing here)
// and the picked folders.
grant::Folders folders_of(const std::vector<std::string>& patterns, const PluginContext& ctx) {
  grant::Folders folders;
  const scope::Bases bases = scope_bases(ctx);
  for (const auto& pattern : patterns) {
    auto p = scope::expand_pattern(pattern, bases);
    // A grant works on whole folders, so a pattern with a narrower glob cannot be expressed and is
    // left out rather than widened to its base.
    if (!p || p->glob != "**") continue;
    for (std::string& form : grant::forms_of(p->base)) folders.granted.push_back(std::move(form));
  }
  for (const auto& folder : scope::granted().folders()) folders.granted.push_back(folder);
  return folders;
}

// Refuses only on a Forbidden verdict. A file that the system failed to open is not a scope
// refusal and passes this check.
Status check_opener_path(const config::AppConfig& config, const PluginContext& ctx,
                         const std::string& path) {
  if (opener_decision(config, ctx, path).verdict == grant::Verdict::Forbidden)
    return err(opener_refusal_text(path));
  return ok_status();
}

// Checks the arguments of an operation that is already granted. The `fs`, `opener` and `http`
// families refuse an operation they have no rule for; any other plugin passes, its grant being the
// whole check.
Status check_args(const config::AppConfig& config, const PluginContext& ctx,
                  const std::string& plugin, const std::string& op, const nlohmann::json& args) {
  if (plugin == "fs") {
    auto rules = fs_rules().find(op);
    if (rules == fs_rules().end()) return err("plugin:fs|" + op + " has no scope rule");
    // One scope for all of the call's paths; where each lies is kept for the operation.
    std::optional<scope::PathScope> fs;
    // May be null, in which case the paths are still checked but their locations are not kept.
    CallChecks* checks = current_call_checks();
    // Each listed path has to pass: a `rename` from an allowed folder to one outside the scope is
    // refused on `newPath`.
    for (const auto& rule : rules->second) {
      auto path = path_arg(args, rule.key);
      if (!path) return std::move(path).take_error();
      // Built only once a path argument has proved valid, since resolving the bases goes to the
      // file system, then reused for the next path.
      if (!fs) fs = fs_scope(config, ctx);
      auto at = fs->locate(*path, rule.follow);
      if (!at) return err(forbidden_path_text(*path));
      if (checks) checks->paths.push_back({&config, *path, rule.follow, std::move(*at)});
    }
    return ok_status();
  }
  if (plugin == "opener") {
    if (op == "open_url") {
      auto url = url_arg(args, "url");
      if (!url) return std::move(url).take_error();
      if (!scope::url_allowed(config.scopes.opener_urls, *url))
        return err("Not allowed to open url " + url->normalized);
      return ok_status();
    }
    if (op == "open_path") {
      auto path = path_arg(args, "path");
      if (!path) return std::move(path).take_error();
      return check_opener_path(config, ctx, *path);
    }
    if (op == "reveal_item_in_dir") {
      auto path = path_arg(args, "path");
      if (!path) return std::move(path).take_error();
      return check_opener_path(config, ctx, *path);
    }
    return err("plugin:opener|" + op + " has no scope rule");
  }
  if (plugin == "http") {
    if (!args.contains("url")) return err("plugin:http|" + op + " has no scope rule");
    auto url = url_arg(args, "url");
    if (!url) return std::move(url).take_error();
    if ((url->scheme != "http" && url->scheme != "https") ||
        !scope::url_allowed(http_scope_with_tests(config.scopes.http, ctx), *url))
      return err(forbidden_url_text(url->normalized));
    return ok_status();
  }
  return ok_status();
}

}  // namespace

// The values are positional: app data, home, resource. Swapping two would make patterns expand to
// the wrong folder without a compile error.
scope::Bases scope_bases(const PluginContext& ctx) {
  return {ctx.data_dir.string(), scope::home_dir(), ctx.resource_dir.string()};
}

scope::PathScope fs_scope(const config::AppConfig& config, const PluginContext& ctx) {
  scope::PathScope s;
  add_patterns(s, config.scopes.fs, scope_bases(ctx));
  add_granted(s);
  return s;
}

// Narrower than `fs_scope`: only "**" patterns and granted folders count, and the paths that the
// data folder reports as owned are listed as withheld.
grant::Folders fs_write_folders(const config::AppConfig& config, const PluginContext& ctx) {
  grant::Folders folders = folders_of(config.scopes.fs, ctx);
  folders.withheld = data_folder::owned_paths(ctx.data_dir);
  return folders;
}

// Opens the file for reading as part of deciding, so an Opened verdict comes with a descriptor of
// the very file that was judged.
grant::Decision opener_decision(const config::AppConfig& config, const PluginContext& ctx,
                                const std::string& path) {
  return grant::open(path, grant::Use::Read, folders_of(config.scopes.opener_paths, ctx));
}

std::string opener_refusal_text(const std::string& path) {
  return "Not allowed to open path " + path;
}

// Returns the normalized path, not the raw argument; checks and operations must use this value so
// that both speak of the same path.
Result<std::string> path_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return err(std::string("missing path argument `") + key + "`");
  const std::string& raw = it->get_ref<const std::string&>();
  // System calls stop at the first NUL: "/a/b\0c" would be matched as a longer name but opened as
  // /a/b.
  if (raw.find('\0') != std::string::npos)
    return err(std::string("invalid path argument `") + key +
               "`: the path contains a NUL character");
  auto normalized = scope::normalize_absolute(raw);
  if (!normalized) return err("path must be absolute: " + utf8::quote_input(raw));
  return *normalized;
}

// A string that does not parse gives the parser's own error.
Result<net::ParsedUrl> url_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return err(std::string("missing URL argument `") + key + "`");
  return net::parse_url(it->get<std::string>());
}

std::string forbidden_path_text(const std::string& path) {
  return "forbidden path: " + path;
}

std::string forbidden_url_text(const std::string& url) {
  return "url not allowed on the configured scope: " + url;
}

// The returned function holds a reference to `config`, and the recorded path checks point to it as
// well, so the configuration must outlive both.
CapabilityCheck capability_check_for(const config::AppConfig& config) {
  return [&config](const PluginContext& ctx, const std::string& plugin, const std::string& op,
                   const nlohmann::json& args) -> Status {
    // Tested first, so the arguments of an operation that is not granted are not looked at.
    if (!config.capability.allows(plugin, op)) {
      log::warn(kLog, "refused plugin:" + plugin + "|" + op + ": not granted");
      return err("plugin:" + plugin + "|" + op + " not allowed");
    }
    Status s = check_args(config, ctx, plugin, op, args);
    if (!s) log::warn(kLog, "refused plugin:" + plugin + "|" + op + ": " + s.error());
    return s;
  };
}

}  // namespace korvo::host
