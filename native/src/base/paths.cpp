/*
 * Works out the program's folders from the environment, the password database and /proc, and makes
 * a private folder on request. The lookups only compute paths and don't check that the result
 * exists; create_private_dir is the one function here that changes the disk.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/os_error.h"
#include "base/product.h"

namespace korvo::paths {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

Result<std::filesystem::path> resolve_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value is passed over like an unset or empty one, so this variable can't tie the
  // folder to the working directory.
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / product::kIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
  }
  if (!home || !*home) return err("no home directory found");
  return std::filesystem::path(home) / ".local" / "share" / product::kIdentifier;
}

std::filesystem::path resource_dir() {
  if (const char* env = std::getenv("KORVO_RESOURCE_DIR"); env && *env) return env;
  return executable_dir() / "resources";
}

Status create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok_status();
  // Missing parents get the default mode; only the last folder is made with 0700.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return err(ec.message());
  // EEXIST is let through because something else may have made the name since the first check; the
  // test below then tells a directory from a file.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error(errno));
  if (!std::filesystem::is_directory(dir, ec)) return err("not a directory: " + dir.string());
  return ok_status();
}

}  // namespace korvo::paths
