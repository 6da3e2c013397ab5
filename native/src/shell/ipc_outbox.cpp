#include "shell/ipc_outbox.h"

#include <webkit2/webkit2.h>

#include <utility>

#include "base/handles.h"
#include "base/json_args.h"
#include "host/host.h"
#include "shell/main_queue.h"

namespace korvo::shell {
namespace {

void release(ReplyOutbox::Handle handle) {
  webkit_script_message_reply_unref(handle.reply);
  g_object_unref(handle.context);
}

ReplyOutbox::Handle hold(WebKitScriptMessageReply* reply, JSCValue* message) {
  return {webkit_script_message_reply_ref(reply),
          JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
}

// One answer: the ids on the first line, then their replies in the same order as one JSON array.
// Replies to calls of an earlier document are left out; nothing left, no text.
std::string answer_text(const ReplyOutbox::Replies& entries, uint64_t page) {
  std::string ids;
  std::string text;
  for (const auto& entry : entries) {
    if (entry.page != page) continue;
    ids += ids.empty() ? "" : ",";
    ids += std::to_string(entry.id);
    text += text.empty() ? "[" : ",";
    text += entry.text;
  }
  if (ids.empty()) return {};
  return ids + "\n" + text + "]";
}

// Answers one of the page's messages with a text, and lets go of it.
void answer(ReplyOutbox::Handle handle, const std::string& text) {
  JSCValue* value = jsc_value_new_string_from_bytes(
      handle.context,
      CHandle<GBytes, g_bytes_unref>(g_bytes_new_static(text.data(), text.size())).get());
  webkit_script_message_reply_return_value(handle.reply, value);
  g_object_unref(value);
  release(handle);
}

// Delivers what waits, in order, as far as the page has messages open for replies.
void pump(Shell& shell) {
  ReplyOutbox& out = *shell.replies;
  while (!out.backlog.empty()) {
    if (auto* event = std::get_if<std::function<void()>>(&out.backlog.front())) {
      (*event)();
      out.backlog.pop_front();
      continue;
    }
    auto& entries = std::get<ReplyOutbox::Replies>(out.backlog.front());
    std::string text = answer_text(entries, out.page);
    if (text.empty()) {
      out.backlog.pop_front();
      continue;
    }
    if (out.handles.empty()) return;  // the page posts again while it waits for replies
    ReplyOutbox::Handle handle = out.handles.front();
    out.handles.pop_front();
    out.backlog.pop_front();
    answer(handle, text);
  }
}

void queue_for_page(Shell& shell, ReplyOutbox::Item item) {
  ReplyOutbox& out = *shell.replies;
  auto* replies = std::get_if<ReplyOutbox::Replies>(&item);
  auto* last =
      out.backlog.empty() ? nullptr : std::get_if<ReplyOutbox::Replies>(&out.backlog.back());
  if (replies && last) {
    for (auto& entry : *replies) last->push_back(std::move(entry));
  } else {
    out.backlog.push_back(std::move(item));
  }
  pump(shell);
}

}  // namespace

void send_reply(Shell& shell, uint64_t page, int64_t id, CmdResult result) {
  std::string text = host::reply_text(std::move(result));
  ReplyOutbox& outbox = *shell.replies;
  std::lock_guard lock(outbox.mutex);
  if (!outbox.open) {
    auto delivery = std::make_shared<ReplyOutbox::Replies>();
    outbox.open = delivery;
    post_to_main([&shell, delivery] {
      ReplyOutbox::Replies entries;
      {
        std::lock_guard taken(shell.replies->mutex);
        if (shell.replies->open == delivery) shell.replies->open.reset();
        entries = std::move(*delivery);
      }
      queue_for_page(shell, std::move(entries));
    });
  }
  outbox.open->push_back({page, id, std::move(text)});
}

void hold_for_replies(Shell& shell, WebKitScriptMessageReply* reply, JSCValue* message) {
  shell.replies->handles.push_back(hold(reply, message));
  pump(shell);
}

void answer_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text) {
  answer(hold(reply, message), text);
}

void start_new_document(Shell& shell) {
  ReplyOutbox& out = *shell.replies;
  ++out.page;
  for (const ReplyOutbox::Handle& handle : out.handles) release(handle);
  out.handles.clear();
}

void emit_event(Shell& shell, const std::string& name, const nlohmann::ordered_json& payload) {
  std::string text = json_args::dump_safe(payload);
  auto deliver = [&shell, name, text = std::move(text)] {
    if (!shell.web_view) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", name.c_str());
    g_variant_dict_insert(&dict, "payload", "s", text.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        shell.web_view,
        "if (typeof window.__korvoEvent === 'function') window.__korvoEvent(name, "
        "JSON.parse(payload));",
        -1, args, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  if (!shell.replies) {
    post_to_main(deliver);
    return;
  }
  // Replies that finish after this event reach the page after it, those before it first.
  std::lock_guard lock(shell.replies->mutex);
  shell.replies->open.reset();
  post_to_main([&shell, deliver] { queue_for_page(shell, ReplyOutbox::Item(deliver)); });
}

}  // namespace korvo::shell
