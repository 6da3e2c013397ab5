// The window and its web view: the web view's context with the page and image schemes, the
// window around it, and what the page may navigate to. The IPC channel is ipc_channel.h.
#pragma once

#include <string>
#include <vector>

#include "app/config.h"
#include "shell/shell_state.h"

namespace korvo::shell {

// The page's languages (BCP 47) from the user's locale names, most wanted first (as GLib lists
// them: "en_GB.UTF-8", "en_GB", "en", "C"): codeset and modifier variants dropped, "_" read as
// "-". The C and POSIX locales name no language; with nothing else the page gets "en-US", the
// language of its own texts, rather than ICU's POSIX variant (numbers without grouping).
std::vector<std::string> page_languages(const std::vector<std::string>& locale_names);

// Registers the page scheme "korvo" and the "image" scheme on the context; both are secure and
// CORS-enabled. Requests are computed off the main thread and finished on it.
void register_schemes(Shell& shell);

// Creates the configured window with its web view and loads the entry page.
void create_window(Shell& shell, const config::WindowConfig& config);

}  // namespace korvo::shell
