// The logging facade. Every module logs under its own target ("korvo_lib::db", ...). No sink is
// installed unless KORVO_LOG names a level (error, warn, info, debug), which sends lines to stderr.
#pragma once

#include <string_view>

namespace korvo::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) {
  write(Level::Error, target, m);
}
inline void warn(std::string_view target, std::string_view m) {
  write(Level::Warn, target, m);
}
inline void info(std::string_view target, std::string_view m) {
  write(Level::Info, target, m);
}
inline void debug(std::string_view target, std::string_view m) {
  write(Level::Debug, target, m);
}

}  // namespace korvo::log
