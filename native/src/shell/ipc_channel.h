// The IPC channel's way in: the page's posts, read on the main thread, their calls parsed and
// routed to the host, some on workers; and the page's half of the bridge that sends them.
#pragma once

#include <cstddef>
#include <string>

#include "shell/shell_state.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace korvo::shell {

// The page's half of the bridge, web/src/lib/bridge/ipc-bridge.js as built into the program: a
// script that declares installIpcBridge(target, token). Generated at build time.
extern const char kIpcBridgeSource[];
extern const size_t kIpcBridgeSourceSize;

// Opens the channel of a window about to be created: a fresh token and outbox, and the message
// handler on the window's content manager. Returns the script the app's top frame runs before
// any other: the bridge installed with the token, which page scripts can use but not read.
std::string open_ipc_channel(Shell& shell, WebKitUserContentManager* manager);

}  // namespace korvo::shell
