#include "shell/plugins.h"

namespace korvo::shell {

// Not built yet: only the operations the plugins define can be called at all.
CapabilityCheck capability_check() {
  return [](const PluginContext&, const std::string&, const std::string&, const nlohmann::json&) {
    return ok_status();
  };
}

}  // namespace korvo::shell
