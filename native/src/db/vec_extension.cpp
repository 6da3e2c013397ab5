#include "db/vec_extension.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "base/log.h"
#include "base/paths.h"

namespace korvo::vec {
namespace {

using InitFn = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  if (const char* env = std::getenv("KORVO_VEC0")) out.emplace_back(env);
  out.push_back(paths::executable_dir() / "lib" / "vec0.so");
  out.push_back(paths::executable_dir() / ".." / "lib" / "vec0.so");
  return out;
}

Status load_and_register() {
  std::string tried;
  for (const auto& path : candidates()) {
    if (!std::filesystem::exists(path)) continue;
    // Never closed: connections opened later keep calling into it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      tried += std::string(dlerror()) + "; ";
      continue;
    }
    auto init = reinterpret_cast<InitFn>(dlsym(handle, "sqlite3_vec_init"));
    if (!init) {
      tried += path.string() + ": no sqlite3_vec_init; ";
      continue;
    }
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(init));
    return ok_status();
  }
  return err("sqlite-vec library not found (" + tried + ")");
}

}  // namespace

Status register_auto_extension() {
  static const Status result = [] {
    Status s = load_and_register();
    if (!s) log::error("korvo_lib::db", s.error());
    return s;
  }();
  return result;
}

}  // namespace korvo::vec
