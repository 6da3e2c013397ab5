// The ten plugins, in the order start-up adds them. Those that read the configuration keep a
// reference to it: the host's configuration outlives them.
#pragma once

#include "app/config.h"
#include "host/plugin.h"

namespace korvo::shell {

Plugin dialog_plugin();                                  // file dialogs and message boxes
Plugin opener_plugin(const config::AppConfig& config);   // opening URLs and paths
Plugin fs_plugin(const config::AppConfig& config);       // file-system access within the scope
Plugin store_plugin();                                   // JSON key-value store files
Plugin clipboard_plugin();                               // writing text
Plugin http_plugin(const config::AppConfig& config);     // HTTP client within the URL scope
Plugin persisted_scope_plugin();                         // keeps granted folders across restarts
Plugin os_plugin();                                      // operating-system information
Plugin updater_plugin(const config::AppConfig& config);  // self-updater
Plugin process_plugin();                                 // exit and relaunch

// Adds the plugins (and the window plugin) to a host in start-up order, with the capability
// check granted to the front end (operations, paths and addresses).
void add_plugins(PluginHost& host, const config::AppConfig& config);

}  // namespace korvo::shell
