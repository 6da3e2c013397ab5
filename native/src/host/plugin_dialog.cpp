// File dialogs and message boxes: the folder picker (its folder joins the file-system scope with
// everything below it) and the ask / confirm / message boxes. The window program shows them with
// the toolkit (shell/plugin_dialog.cpp); the rest is here.
//
// Scripted answers. In automation mode (`--automation`), and in a process without a window
// (korvo-ipc), no dialog is shown: the answers come from the file named by the environment
// variable KORVO_DIALOG_ANSWERS, either one JSON array of answers or one JSON value per line
// (blank lines are skipped). The n-th dialog of the run takes the n-th answer; the file is read
// again for every dialog, so a driver may append answers while the program runs.
//   open           a path string (the folder picked), or null (cancelled)
//   ask, confirm   true (Yes / OK) or false (No / Cancel)
//   message        any value (ignored)
// When KORVO_DIALOG_RECORD names a file, every scripted dialog also appends one JSON line to it
// with what a user would have seen: {"dialog", "title", "message", "kind"} (absent texts empty),
// and for the folder picker "folder", the folder it opens in.
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "base/utf8.h"
#include "host/plugins.h"
#include "host/scope.h"

namespace korvo::host {
namespace {

constexpr const char* kLog = "korvo_lib::host::dialog";
constexpr const char* kAnswersVar = "KORVO_DIALOG_ANSWERS";
constexpr const char* kRecordVar = "KORVO_DIALOG_RECORD";

Result<nlohmann::json> parse_answers(const std::string& text) {
  nlohmann::json whole = nlohmann::json::parse(text, nullptr, false);
  if (whole.is_array()) return whole;
  nlohmann::json lines = nlohmann::json::array();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded()) return err("malformed line in the dialog answers: " + line);
    lines.push_back(std::move(v));
  }
  return lines;
}

std::string string_arg(const nlohmann::json& args, const char* key);

// Appends the dialog's texts to the record file, when there is one; a failure is only logged.
void record_dialog(const std::string& dialog, const nlohmann::json& args) {
  const char* file = std::getenv(kRecordVar);
  if (!file || !*file) return;
  nlohmann::ordered_json line = {{"dialog", dialog},
                                 {"title", string_arg(args, "title")},
                                 {"message", string_arg(args, "message")},
                                 {"kind", string_arg(args, "kind")}};
  if (dialog == "open") line["folder"] = string_arg(args, "defaultPath");
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  if (!out) log::warn(kLog, std::string("cannot append to the dialog record ") + file);
}

// The next scripted answer; the dialog is recorded first.
Result<nlohmann::json> next_answer(const std::string& dialog, const nlohmann::json& args) {
  static std::mutex mutex;
  static size_t used = 0;
  std::lock_guard lock(mutex);
  record_dialog(dialog, args);
  const char* file = std::getenv(kAnswersVar);
  if (!file || !*file)
    return err(std::string("no dialog can be shown: ") + kAnswersVar + " is not set");
  std::ifstream in(file, std::ios::binary);
  if (!in) return err(std::string("cannot read the dialog answers in ") + file);
  std::stringstream text;
  text << in.rdbuf();
  auto answers = parse_answers(text.str());
  if (!answers) return answers;
  if (used >= answers->size()) return err("no dialog answer left for " + dialog);
  log::debug(kLog, dialog + " answered from " + file);
  return (*answers)[used++];
}

std::string string_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

bool is_folder(const char* path) {
  std::error_code ec;
  return path && *path && std::filesystem::is_directory(path, ec);
}

// Where the folder picker opens when the page names no folder: the user's pictures folder (the
// desktop's setting, else ~/Pictures), else the home folder. The toolkit's own default is its
// "Recent" list, where no folder can be picked.
std::string start_folder() {
  if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); is_folder(pictures))
    return pictures;
  const std::string home = g_get_home_dir();
  if (const std::string pictures = home + "/Pictures"; is_folder(pictures.c_str())) return pictures;
  return home;
}

bool scripted(const PluginContext& ctx, const DialogUi& ui) {
  return ctx.automation || ctx.window == nullptr || !ui.message_box || !ui.pick_folder;
}

CmdResult answer_box(const PluginContext& ctx, const nlohmann::json& args, DialogButtons buttons,
                     const std::string& op, const DialogUi& ui) {
  if (scripted(ctx, ui)) {
    auto answer = next_answer(op, args);
    if (!answer) return std::move(answer).take_error();
    if (buttons == DialogButtons::Ok) return nlohmann::json(nullptr);
    if (!answer->is_boolean())
      return err("the scripted answer for " + op + " must be true or false");
    return *answer;
  }
  auto answer = ui.message_box(ctx, args, buttons);
  if (!answer) return std::move(answer).take_error();
  if (buttons == DialogButtons::Ok) return nlohmann::json(nullptr);
  return nlohmann::json(*answer);
}

CmdResult op_open(PluginContext& ctx, const nlohmann::json& args, const DialogUi& ui) {
  if (!bool_arg(args, "directory") || bool_arg(args, "multiple"))
    return err("only one folder can be picked: pass {directory: true}");
  std::optional<std::string> picked;
  nlohmann::json shown = args;
  if (string_arg(args, "defaultPath").empty()) shown["defaultPath"] = start_folder();
  if (scripted(ctx, ui)) {
    auto answer = next_answer("open", shown);
    if (!answer) return std::move(answer).take_error();
    if (answer->is_string()) {
      picked = answer->get<std::string>();
    } else if (!answer->is_null()) {
      return err("the scripted answer for open must be a path or null");
    }
  } else {
    auto chosen = ui.pick_folder(ctx, string_arg(shown, "title"), string_arg(shown, "defaultPath"));
    if (!chosen) return std::move(chosen).take_error();
    picked = *chosen;
  }
  if (!picked) return nlohmann::json(nullptr);
  if (!utf8::is_valid(*picked)) return err("the chosen folder's path is not valid UTF-8");
  auto folder = scope::normalize_absolute(*picked);
  if (!folder) return err("the chosen folder is not an absolute path: " + *picked);
  if (bool_arg(args, "recursive")) {
    // The folder is usable now even when its record cannot be written; the failure is logged.
    if (Status s = scope::granted().grant(*folder); !s) log::warn(kLog, s.error());
  }
  return nlohmann::json(*folder);
}

}  // namespace

Plugin dialog_plugin(DialogUi ui) {
  auto shown = std::make_shared<DialogUi>(std::move(ui));
  Plugin p;
  p.name = "dialog";
  p.ops = {
      {"open",
       [shown](PluginContext& c, const nlohmann::json& a) { return op_open(c, a, *shown); }},
      {"ask",
       [shown](PluginContext& c, const nlohmann::json& a) {
         return answer_box(c, a, DialogButtons::YesNo, "ask", *shown);
       }},
      {"confirm",
       [shown](PluginContext& c, const nlohmann::json& a) {
         return answer_box(c, a, DialogButtons::OkCancel, "confirm", *shown);
       }},
      {"message",
       [shown](PluginContext& c, const nlohmann::json& a) {
         return answer_box(c, a, DialogButtons::Ok, "message", *shown);
       }},
  };
  return p;
}

}  // namespace korvo::host
