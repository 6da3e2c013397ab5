// The data directory's layout: the names of what lies in it and which directory a caller means.
// Every module that reaches a file or folder of its own there goes through these accessors.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvo::data_folder {

inline constexpr const char* kLibrary = "korvo.db";                     // the photo library
inline constexpr const char* kSecureStore = "tokens.enc";               // the encrypted secrets
inline constexpr const char* kGrantedFolders = "persisted-scope.json";  // folders the user picked
inline constexpr const char* kResizeCache = "resize-cache";             // thumbnails
inline constexpr const char* kFullresCache = "fullres-cache";           // full-size conversions
inline constexpr const char* kModels = "models";                        // downloaded models
inline constexpr const char* kWindowState = "window-state.json";        // the window as last left

// The entries of the data directory that a module of Korvo keeps for itself: the library and its
// journal files, the secure store, the grant record, the caches, the models and the web view's
// own data and caches (make_context in shell/webview.cpp). The page's store files and renames
// never write, replace or move them, nor anything inside them.
std::span<const char* const> owned_entries();

// Where each owned entry lies, under the data directory as named and as its links resolve.
std::vector<std::string> owned_paths(const std::filesystem::path& data_dir);

// The data directory a command was handed; when that is empty (nothing set it up), the resolved
// one (paths::resolve_data_dir).
Result<std::filesystem::path> or_resolved(const std::filesystem::path& data_dir);

// The directory a front door asked for, made absolute, or else the resolved one.
Result<std::filesystem::path> chosen(const std::optional<std::filesystem::path>& requested);

std::filesystem::path library(const std::filesystem::path& data_dir);
std::filesystem::path secure_store(const std::filesystem::path& data_dir);
std::filesystem::path granted_folders(const std::filesystem::path& data_dir);
std::filesystem::path resize_cache(const std::filesystem::path& data_dir);
std::filesystem::path fullres_cache(const std::filesystem::path& data_dir);
std::filesystem::path models(const std::filesystem::path& data_dir);
std::filesystem::path window_state(const std::filesystem::path& data_dir);

}  // namespace korvo::data_folder
