// The ten plugins, in the order start-up adds them.
#pragma once

#include "shell/plugin.h"

namespace korvo::shell {

Plugin dialog_plugin();           // file dialogs and message boxes
Plugin opener_plugin();           // opening URLs and paths
Plugin fs_plugin();               // file-system access within the scope
Plugin store_plugin();            // JSON key-value store files
Plugin clipboard_plugin();        // writing text
Plugin http_plugin();             // HTTP client within the URL scope
Plugin persisted_scope_plugin();  // keeps granted folders across restarts
Plugin os_plugin();               // operating-system information
Plugin updater_plugin();          // self-updater
Plugin process_plugin();          // exit and relaunch

// The capability granted to the front end (operations, paths and addresses).
CapabilityCheck capability_check();

}  // namespace korvo::shell
