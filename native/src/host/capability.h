// The capability granted to the front end and the scopes of its operations. Every plugin call
// passes the capability check before anything is done; the plugins that touch paths or
// addresses check them again with these functions right before they act.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "base/result.h"
#include "host/plugin.h"
#include "host/scope.h"

namespace korvo::host {

// The capability check over a given configuration (the host's, which outlives the check).
CapabilityCheck capability_check_for(const config::AppConfig& config);

scope::Bases scope_bases(const PluginContext& ctx);

// The file-system scope: the configuration's patterns and the folders the user picked.
scope::PathScope fs_scope(const config::AppConfig& config, const PluginContext& ctx);
// The file-system scope's folders as the grant module takes them (each pattern's base with
// everything below it, and the picked folders); the entries Korvo's own modules keep in the data
// folder are withheld: what changes an entry (rename) never reaches them.
grant::Folders fs_write_folders(const config::AppConfig& config, const PluginContext& ctx);
// What the opener may hand to another application, decided by the grant module: the picked
// folders (the roots may lie outside the home folder, on /media or /mnt) and the configuration's
// folders (the data folder). A path outside gets "Not allowed to open path ..." and nothing that
// tells whether it exists.
grant::Decision opener_decision(const config::AppConfig& config, const PluginContext& ctx,
                                const std::string& path);
std::string opener_refusal_text(const std::string& path);

// Reads an absolute path argument and normalises it lexically.
Result<std::string> path_arg(const nlohmann::json& args, const char* key);
// Reads a URL argument and parses it.
Result<net::ParsedUrl> url_arg(const nlohmann::json& args, const char* key);

std::string forbidden_path_text(const std::string& path);
std::string forbidden_url_text(const std::string& url);

}  // namespace korvo::host
