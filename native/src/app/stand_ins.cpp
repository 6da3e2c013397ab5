/*
 * Looks a command name up by linear search in one fixed list; the list is empty, so every lookup
 * answers false.
 */
#include "app/stand_ins.h"

#include <algorithm>

namespace korvo::app {

const std::vector<std::string>& stand_in_commands() {
  static const std::vector<std::string> names;
  return names;
}

bool is_stand_in(const std::string& cmd) {
  const auto& names = stand_in_commands();
  return std::find(names.begin(), names.end(), cmd) != names.end();
}

}  // namespace korvo::app
