// The toolkit's file dialogs and message boxes, which the host's dialog plugin shows in the window
// program (host/plugin_dialog.cpp has the rest: scripted answers, the picked folder's grant).
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "host/plugins.h"
#include "shell/main_queue.h"
#include "shell/window_plugins.h"

namespace korvo::shell {
namespace {

// For optional arguments: a missing key and a value that is not a string both give an empty
// string, which the callers take as not given.
std::string string_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty or unknown kind gives the plain information box, so a bad `kind` never stops a message
// from being shown.
GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Shows a message box on the main thread and waits (on the calling worker) for the answer.
Result<bool> run_message_box(const host::PluginContext& ctx, const nlohmann::json& args,
                             host::DialogButtons buttons) {
  // The message is the one required argument. It is checked before anything is posted, so a bad
  // call returns at once with no box shown.
  auto it = args.find("message");
  if (it == args.end() || !it->is_string()) return err("missing `message` for the dialog");
  // Shared, because a promise cannot be copied while the posted job and the slot below each need a
  // hold on it.
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  std::string message = it->get<std::string>();
  std::string title = string_arg(args, "title");
  GtkMessageType type = message_type(string_arg(args, "kind"));
  GtkWindow* parent = toolkit_window(ctx);
  post_to_main([=] {
    // The text goes in through "%s", so a percent sign in a message is shown and not read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // The box was created without buttons; the response codes given here are the ones the handler
    // compares.
    switch (buttons) {
      case host::DialogButtons::YesNo:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES,
                               nullptr);
        break;
      case host::DialogButtons::OkCancel:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                               GTK_RESPONSE_OK, nullptr);
        break;
      case host::DialogButtons::Ok:
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK, nullptr);
        break;
    }
    // The signal connection owns this slot: its destroy notify deletes it, whether or not a
    // response ever came.
    auto* slot = new std::shared_ptr<std::promise<bool>>(answer);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* p = static_cast<std::shared_ptr<std::promise<bool>>*>(data);
          // Only Yes and OK count as true. No, Cancel and closing the box
          // (GTK_RESPONSE_DELETE_EVENT) give false, even when OK is the only button.
          if (*p) {
            (*p)->set_value(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
            // Emptied before the destroy below, so that the notify does not set the promise a
            // second time, which would throw.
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
  // The answer is delivered by the main loop, so calling this on the main thread would wait
  // forever.
  return future.get();
}

// The system folder picker; nothing when cancelled.
Result<std::optional<std::string>> pick_folder(const host::PluginContext& ctx,
                                               const std::string& title, const std::string& start) {
  using Answer = std::optional<std::string>;
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  GtkWindow* parent = toolkit_window(ctx);
  post_to_main([=] {
    // The native chooser is a plain object that no window owns: the creation reference keeps it
    // alive after this job returns, until the response handler drops it.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (!start.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    auto* slot = new std::shared_ptr<std::promise<Answer>>(answer);
    // The slot lives and dies with the chooser. If the chooser goes away unanswered, the waiting
    // worker gets an empty answer instead of hanging.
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
                           // Null when the choice has no local file name; the answer then stays
                           // empty, just as for a cancelled picker. The returned string is ours to
                           // free.
                           char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                           if (name) picked = std::string(name);
                           g_free(name);
                         }
                         (*p)->set_value(std::move(picked));
                         // Leaves the slot empty, so the unref below, which may free the chooser
                         // and its data, does not answer again.
                         p->reset();
                       }
                       g_object_unref(d);  // the reference taken when it was created
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  // Blocks like run_message_box, so it too must run off the main thread.
  return future.get();
}

}  // namespace

host::Plugin dialog_plugin() {
  return host::dialog_plugin(host::DialogUi{run_message_box, pick_folder});
}

}  // namespace korvo::shell
