// Keeps the folders the user picked across restarts: the record is loaded when the shell is
// built and rewritten (atomically) by every grant.
#include "base/data_folder.h"
#include "base/log.h"
#include "host/plugins.h"
#include "host/scope.h"

namespace korvo::host {

Plugin persisted_scope_plugin() {
  Plugin p;
  p.name = "persisted-scope";
  p.init = [](PluginContext& ctx) {
    if (ctx.data_dir.empty()) return;
    if (Status s = scope::granted().load(data_folder::granted_folders(ctx.data_dir)); !s)
      log::warn("korvo_lib::host::persisted_scope", s.error());
  };
  return p;
}

}  // namespace korvo::host
