/*
 * Settles which data directory is meant and builds the paths of the entries in it. A caller gets
 * the directory from `or_resolved` or `chosen`, which both fall back to `resolved`, and hands it
 * to the single-entry accessors, which only join a name to it and touch nothing on disk.
 */
#include "base/data_folder.h"

#include <string>

#include "base/grant.h"
#include "base/paths.h"

namespace korvo::data_folder {
namespace {

Result<std::filesystem::path> resolved() {
  auto dir = paths::resolve_data_dir();
  if (!dir) return err("Failed to resolve app data dir: " + dir.error());
  return dir;
}

}  // namespace

Result<std::filesystem::path> or_resolved(const std::filesystem::path& data_dir) {
  if (!data_dir.empty()) return data_dir;
  return resolved();
}

Result<std::filesystem::path> chosen(const std::optional<std::filesystem::path>& requested) {
  // A relative request is taken from the current working directory; links in it stay unresolved.
  if (requested) return std::filesystem::absolute(*requested);
  return resolved();
}

std::span<const char* const> owned_entries() {
  // Static, because the returned span only points at the array and must stay valid after the call.
  static constexpr const char* kOwned[] = {
      kLibrary, "korvo.db-wal", "korvo.db-shm", "korvo.db-journal", kSecureStore, kGrantedFolders,
      kResizeCache, kFullresCache, kModels, kWindowState,
      // the web view's
      "storage", "localstorage", "mediakeys", "hsts-storage.sqlite", "WebKitCache", "CacheStorage"};
  return kOwned;
}

std::vector<std::string> owned_paths(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  // If /a links to /b, the list holds /a/korvo.db and /b/korvo.db. Without links both forms are
  // equal and each entry appears twice; a path that is not absolute gives an empty list.
  for (const std::string& dir : grant::forms_of(data_dir.native()))
    for (const char* name : owned_entries())
      out.push_back((std::filesystem::path(dir) / name).native());
  return out;
}

std::filesystem::path library(const std::filesystem::path& data_dir) {
  return data_dir / kLibrary;
}

std::filesystem::path secure_store(const std::filesystem::path& data_dir) {
  return data_dir / kSecureStore;
}

std::filesystem::path granted_folders(const std::filesystem::path& data_dir) {
  return data_dir / kGrantedFolders;
}

std::filesystem::path resize_cache(const std::filesystem::path& data_dir) {
  return data_dir / kResizeCache;
}

std::filesystem::path fullres_cache(const std::filesystem::path& data_dir) {
  return data_dir / kFullresCache;
}

std::filesystem::path models(const std::filesystem::path& data_dir) {
  return data_dir / kModels;
}

std::filesystem::path window_state(const std::filesystem::path& data_dir) {
  return data_dir / kWindowState;
}

}  // namespace korvo::data_folder
