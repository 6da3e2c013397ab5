/*
 * Writes log lines to stderr when their level is within the one named by KORVO_LOG, which is read
 * once per process.
 */
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/utf8.h"

namespace korvo::log {
namespace {

constexpr size_t kLineLimit = 4 * utf8::kQuoteLimit;

int configured_level() {
  static const int level = [] {
    const char* v = std::getenv("KORVO_LOG");
    // -1 lies below every level, so even Error is off when the variable is unset or empty.
    if (!v || !*v) return -1;
    std::string s(v);
    if (s == "error") return 0;
    if (s == "warn") return 1;
    if (s == "info") return 2;
    // Any other text, "debug" or a misspelling alike, turns every level on.
    return 3;
  }();
  return level;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "";
}

}  // namespace

bool enabled(Level level) {
  return static_cast<int>(level) <= configured_level();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  static std::mutex m;
  // A message quoting a huge input (a path of megabytes) still makes a short line.
  const std::string line = utf8::quote_input(message, kLineLimit);
  std::lock_guard lock(m);
  // The target view need not end in a NUL, so its length is passed as the precision.
  std::fprintf(stderr, "[%s %.*s] %.*s\n", level_name(level), static_cast<int>(target.size()),
               target.data(), static_cast<int>(line.size()), line.data());
}

}  // namespace korvo::log
