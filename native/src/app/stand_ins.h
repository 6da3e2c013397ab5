// The commands whose bodies are not part of this build. Each answers
// "<name> is not available in this build" whatever its arguments, through this one list, so a
// stand-in cannot hide inside a command's body.
#pragma once

#include <string>
#include <vector>

namespace korvo::app {

// Empty once every command of the surface is built.
const std::vector<std::string>& stand_in_commands();

bool is_stand_in(const std::string& cmd);

}  // namespace korvo::app
