// The IPC channel's way back to the page: replies gathered into the page's open messages, and
// events kept in order with them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/shell_state.h"

typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace korvo::shell {

// Replies on their way to the page. A reply that finishes while an earlier one still waits for
// the main thread joins it, and together they answer one of the page's messages still open: a
// burst of replies costs one answer and one parse in the page. Events wait behind replies
// produced before them, so the page sees both in the order they were produced.
struct ReplyOutbox {
  struct Entry {
    uint64_t page;  // the document that made the call
    int64_t id;
    std::string text;  // the reply's JSON text
  };
  using Replies = std::vector<Entry>;
  using Item = std::variant<Replies, std::function<void()>>;  // replies, or an event to deliver
  struct Handle {
    WebKitScriptMessageReply* reply;
    JSCContext* context;  // where the answer's value is made
  };

  std::mutex mutex;
  std::shared_ptr<Replies> open;  // queued on the main thread, still taking replies
  // The main thread's own:
  uint64_t page = 0;           // raised when a new document commits
  std::deque<Handle> handles;  // the page's messages not yet answered
  std::deque<Item> backlog;    // in the order produced
};

// Queues the reply to call `id` of document `page`. Any thread.
void send_reply(Shell& shell, uint64_t page, int64_t id, CmdResult result);

// Keeps one of the page's messages open for replies, and delivers what waits. Main thread.
void hold_for_replies(Shell& shell, WebKitScriptMessageReply* reply, JSCValue* message);

// Answers one of the page's messages at once with a text. Main thread.
void answer_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& text);

// A new document has committed: replies to the old one's calls are dropped, and its open
// messages with them. Main thread.
void start_new_document(Shell& shell);

// Broadcasts one event to the page; any thread.
void emit_event(Shell& shell, const std::string& name, const nlohmann::ordered_json& payload);

}  // namespace korvo::shell
