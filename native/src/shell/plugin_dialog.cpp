// File dialogs and message boxes: the folder picker (its folder joins the file-system scope with
// everything below it) and the ask / confirm / message boxes.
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
// with what a user would have seen: {"dialog", "title", "message", "kind"} (absent texts empty).
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "base/utf8.h"
#include "host/plugins.h"
#include "host/scope.h"
#include "shell/main_queue.h"

namespace korvo::shell {
namespace {

constexpr const char* kLog = "korvo_lib::shell::dialog";
constexpr const char* kAnswersVar = "KORVO_DIALOG_ANSWERS";
constexpr const char* kRecordVar = "KORVO_DIALOG_RECORD";

bool scripted(const PluginContext& ctx) {
  return ctx.automation || ctx.window == nullptr;
}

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

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

enum class Buttons { YesNo, OkCancel, Ok };

// Shows a message box on the main thread and waits (on the calling worker) for the answer.
Result<bool> run_message_box(const PluginContext& ctx, const nlohmann::json& args,
                             Buttons buttons) {
  auto it = args.find("message");
  if (it == args.end() || !it->is_string()) return err("missing `message` for the dialog");
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  std::string message = it->get<std::string>();
  std::string title = string_arg(args, "title");
  GtkMessageType type = message_type(string_arg(args, "kind"));
  GtkWindow* parent = ctx.window;
  post_to_main([=] {
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    switch (buttons) {
      case Buttons::YesNo:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES,
                               nullptr);
        break;
      case Buttons::OkCancel:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                               GTK_RESPONSE_OK, nullptr);
        break;
      case Buttons::Ok:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK, nullptr);
        break;
    }
    auto* slot = new std::shared_ptr<std::promise<bool>>(answer);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
          if (*p) {
            (*p)->set_value(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
            p->reset();
          }
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        slot,
        +[](gpointer data, GClosure*) {
          auto* p = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
          if (*p) (*p)->set_value(false);  // destroyed without an answer: no
          delete p;
        },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
  });
  return future.get();
}

CmdResult answer_box(const PluginContext& ctx, const nlohmann::json& args, Buttons buttons,
                     const std::string& op) {
  if (scripted(ctx)) {
    auto answer = next_answer(op, args);
    if (!answer) return std::move(answer).take_error();
    if (buttons == Buttons::Ok) return nlohmann::json(nullptr);
    if (!answer->is_boolean())
      return err("the scripted answer for " + op + " must be true or false");
    return *answer;
  }
  auto answer = run_message_box(ctx, args, buttons);
  if (!answer) return std::move(answer).take_error();
  if (buttons == Buttons::Ok) return nlohmann::json(nullptr);
  return nlohmann::json(*answer);
}

// The system folder picker; nothing when cancelled.
Result<std::optional<std::string>> pick_folder(const PluginContext& ctx, const std::string& title,
                                               const std::string& start) {
  using Answer = std::optional<std::string>;
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  GtkWindow* parent = ctx.window;
  post_to_main([=] {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (!start.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    auto* slot = new std::shared_ptr<std::promise<Answer>>(answer);
    g_object_set_data_full(G_OBJECT(chooser), "korvo-answer", slot, [](gpointer data) {
      auto* p = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
      if (*p) (*p)->set_value(std::nullopt);
      delete p;
    });
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                       auto* p = static_cast<std::shared_ptr<std::promise<Answer>>*>(
                           g_object_get_data(G_OBJECT(d), "korvo-answer"));
                       if (p && *p) {
                         Answer picked;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                           if (name) picked = std::string(name);
                           g_free(name);
                         }
                         (*p)->set_value(std::move(picked));
                         p->reset();
                       }
                       g_object_unref(d);  // the reference taken when it was created
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return future.get();
}

CmdResult op_open(PluginContext& ctx, const nlohmann::json& args) {
  if (!bool_arg(args, "directory") || bool_arg(args, "multiple"))
    return err("only one folder can be picked: pass {directory: true}");
  std::optional<std::string> picked;
  if (scripted(ctx)) {
    auto answer = next_answer("open", args);
    if (!answer) return std::move(answer).take_error();
    if (answer->is_string()) {
      picked = answer->get<std::string>();
    } else if (!answer->is_null()) {
      return err("the scripted answer for open must be a path or null");
    }
  } else {
    auto chosen = pick_folder(ctx, string_arg(args, "title"), string_arg(args, "defaultPath"));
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

Plugin dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  p.ops = {
      {"open", op_open},
      {"ask", [](PluginContext& c,
                 const nlohmann::json& a) { return answer_box(c, a, Buttons::YesNo, "ask"); }},
      {"confirm",
       [](PluginContext& c, const nlohmann::json& a) {
         return answer_box(c, a, Buttons::OkCancel, "confirm");
       }},
      {"message", [](PluginContext& c,
                     const nlohmann::json& a) { return answer_box(c, a, Buttons::Ok, "message"); }},
  };
  return p;
}

}  // namespace korvo::shell
