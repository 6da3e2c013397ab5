// Operating-system information: the platform name, which the front end asks for its window
// chrome and path rules.
#include "host/plugins.h"

namespace korvo::host {

Plugin os_plugin() {
  Plugin p;
  p.name = "os";
  p.ops = {{"platform", [](PluginContext&, const nlohmann::json&) -> CmdResult {
              return nlohmann::json("linux");
            }}};
  return p;
}

}  // namespace korvo::host
