/*
 * Tells the app's own addresses from others.
 */
#include "shell/shell_state.h"

#include <glib.h>

namespace korvo::shell {

// The prefix's closing slash keeps out a host like localhost2.
bool is_app_uri(const char* uri) {
  return uri && (g_str_has_prefix(uri, "korvo://localhost/") || g_strcmp0(uri, kAppOrigin) == 0);
}

}  // namespace korvo::shell
