// What commands receive as "the application handle": the application's folders and the event
// broadcaster. Plain data, no window-toolkit types, so korvo-ipc and the tests can make one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace korvo {

// The file that marks a folder outside the data directory as made by Korvo.
inline constexpr const char* kMadeByKorvo = ".made-by-korvo";

struct AppPaths {
  std::filesystem::path data_dir;      // $XDG_DATA_HOME/com.dx5.korvo
  std::filesystem::path resource_dir;  // resources/ beside the program
  // What the web view writes outside the data directory, where it cannot be moved (the web
  // inspector's storage). Other programs may share these folders: a reset removes one only when
  // it holds kMadeByKorvo, left there by the program that made the folder.
  std::vector<std::filesystem::path> web_view_dirs;
};

// Broadcasts one event to the front end; callable from any thread. Ordered, because payloads
// have a fixed member order.
using EventSink =
    std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;

// The folders the user granted (picked in the folder dialog), as the host keeps them.
using GrantedFolders = std::function<std::vector<std::string>()>;

struct AppHandle {
  AppPaths paths;
  EventSink emit;
  GrantedFolders granted_folders;  // none: nothing is granted
};

// The window a call came from; absent for callers without a window (korvo-ipc).
struct WindowHandle {
  std::function<Status()> open_devtools;
};

}  // namespace korvo
