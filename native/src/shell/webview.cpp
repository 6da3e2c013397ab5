#include "shell/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/handles.h"
#include "base/json_args.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "host/self_update.h"
#include "host/test_settings.h"
#include "image/image.h"
#include "net/digest.h"
#include "shell/assets.h"
#include "shell/main_queue.h"

namespace korvo::shell {
namespace {

// The bundle's 32 x 32 icon: the default for every window, and the main window's own.
void set_window_icon(GtkWindow* window) {
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(kWindowIconRgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

constexpr const char* kLog = "korvo_lib::shell";
constexpr const char* kAllowApp[] = {"korvo://localhost/*", nullptr};

using OwnedBytes = CHandle<GBytes, g_bytes_unref>;

// Bytes for the web view to read: the container itself moves behind the GBytes, which frees it
// when the view is done with it; nothing is copied.
template <class Container>
OwnedBytes bytes_taking(Container&& bytes) {
  using Owned = std::decay_t<Container>;
  auto* owned = new Owned(std::forward<Container>(bytes));
  return OwnedBytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<Owned*>(p); }, owned));
}

struct SchemeAnswer {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  OwnedBytes body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> failure;  // the request fails without a response
};

// Finishes a scheme request on the main thread; takes over the caller's reference.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeAnswer answer) {
  // The queue takes copyable jobs; the answer owns its bytes, so it travels behind a pointer.
  auto shared = std::make_shared<SchemeAnswer>(std::move(answer));
  post_to_main([request, shared] {
    SchemeAnswer& answer = *shared;
    if (answer.failure) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.failure->c_str());
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      g_object_unref(request);
      return;
    }
    if (!answer.body) answer.body.reset(g_bytes_new(nullptr, 0));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(answer.body.get());
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(
        stream, static_cast<gint64>(g_bytes_get_size(answer.body.get())));
    webkit_uri_scheme_response_set_status(response, answer.status, answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The response's MIME type alone is not a header: fetch() would see no type.
    if (!answer.content_type.empty())
      soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_object_unref(request);
  });
}

bool is_app_uri(const char* uri) {
  return uri && (g_str_has_prefix(uri, "korvo://localhost/") || g_strcmp0(uri, kAppOrigin) == 0);
}

SchemeAnswer answer_page_request(const std::string& uri, const std::string& path) {
  SchemeAnswer a;
  if (!is_app_uri(uri.c_str())) {
    a.failure = "unknown host";
    return a;
  }
  if (!resolve_asset_key(path)) {
    a.status = 404;
    a.reason = "Not Found";
    a.content_type = "text/plain";
    a.body = bytes_taking(std::string("Not Found"));
    return a;
  }
  auto served = serve_asset(path);
  if (!served) {
    a.failure = served.error();
    return a;
  }
  a.content_type = served->content_type;
  a.body = bytes_taking(std::move(served->body));
  return a;
}

void on_page_scheme(WebKitURISchemeRequest* request, gpointer) {
  g_object_ref(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  runtime::spawn_blocking(
      [request, uri, path] { finish_scheme_request(request, answer_page_request(uri, path)); });
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

void on_image_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  g_object_ref(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // One thread per request: conversions of one picture never wait behind another's.
  std::thread([shell, request, uri] {
    SchemeAnswer a;
    try {
      image::SchemeResponse r = image::handle_scheme_request(shell->host->app().handle, uri);
      a.status = r.status;
      a.reason = reason_phrase(r.status);
      a.content_type = r.content_type;
      a.body = bytes_taking(std::move(r.body));
      a.headers = std::move(r.headers);
    } catch (...) {
      a.status = 500;
      a.reason = reason_phrase(500);
      a.content_type = "text/plain";
      a.body = bytes_taking(runtime::describe_exception(std::current_exception()));
    }
    finish_scheme_request(request, std::move(a));
  }).detach();
}

// --- IPC ---------------------------------------------------------------------------------------

}  // namespace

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
      handle.context, OwnedBytes(g_bytes_new_static(text.data(), text.size())).get());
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

// Any thread.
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

// The command a call line names, read from where the page's bridge writes it ({"id":N,"cmd":
// "..."), without parsing the line; empty when it is not there. Only a hint: the line is parsed in
// full before the call runs.
std::string_view named_command(std::string_view line) {
  constexpr std::string_view key = "\"cmd\":\"";
  size_t at = line.substr(0, 40).find(key);
  if (at == std::string_view::npos) return {};
  size_t from = at + key.size();
  size_t to = line.find('"', from);
  if (to == std::string_view::npos || to - from > 64) return {};
  return line.substr(from, to - from);
}

// Parses one call line and routes it. On a worker, a call whose command runs on workers in any
// case runs right there, as through korvo-ipc; any other call goes to the main thread.
void route_line(Shell& shell, uint64_t page, std::string_view line, bool on_worker) {
  json_args::Message parsed = json_args::parse_message(line);
  const nlohmann::json& msg = parsed.value;
  // Without an id the reply could reach no one.
  auto id_at = msg.is_object() ? msg.find("id") : msg.end();
  if (!msg.is_object() || id_at == msg.end() || !id_at->is_number_integer()) {
    log::warn(kLog, "IPC call without an id dropped");
    return;
  }
  const int64_t id = id_at->get<int64_t>();
  auto call = host::read_call(parsed);
  if (!call) {
    send_reply(shell, page, id, err(call.error()));
    return;
  }
  // Raw bytes instead of an argument object: every argument read names the bytes payload.
  auto raw = msg.find("raw");
  bool bytes_payload = raw != msg.end() && raw->is_boolean() && raw->get<bool>();
  auto route = [&shell, page, id, bytes_payload](host::IncomingCall& call, bool here) {
    shell.host->route(
        call.cmd, std::move(call.args),
        [&shell, page, id](CmdResult r) { send_reply(shell, page, id, std::move(r)); },
        &shell.window_handle, bytes_payload, std::move(call.repeated), here);
  };
  if (!on_worker) {
    route(*call, false);
  } else if (dispatch::runs_on_workers(call->cmd)) {
    route(*call, true);
  } else {
    auto shared = std::make_shared<host::IncomingCall>(std::move(*call));
    post_to_main([route, shared] { route(*shared, false); });
  }
}

// The page's half of the bridge posts one text: a first line with the channel's token, then one
// call per line, {id, cmd, args, raw} (none: the page only waits for replies). A refused text is
// answered at once; an accepted one stays open until replies are ready, whichever calls they
// answer. A call of a command that runs on workers anyway (statements, EXIF reads) is parsed on
// one too: a large statement's parameters would otherwise hold up the main thread, which
// delivers every reply, for milliseconds. The other calls are read here, in their order.
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto text = std::make_shared<std::string>();
  if (jsc_value_is_string(message)) {
    GFreePtr<char> chars(jsc_value_to_string(message));
    if (chars) *text = chars.get();
  }
  std::string_view lines = *text;
  size_t first_end = std::min(lines.find('\n'), lines.size());
  nlohmann::json header = nlohmann::json::parse(lines.substr(0, first_end), nullptr, false);
  // Only the app's own top frame holds the token; the page must still be the app's.
  const nlohmann::json* token = nullptr;
  if (header.is_object())
    if (auto it = header.find("token"); it != header.end() && it->is_string()) token = &*it;
  if (!token || *token != shell->ipc_token ||
      !is_app_uri(webkit_web_view_get_uri(shell->web_view))) {
    log::warn(kLog, "IPC call refused: not from the app's main frame");
    answer(hold(reply, message),
           host::reply_text(err("IPC call refused: not from the app's main frame")));
    return TRUE;
  }

  const uint64_t page = shell->replies->page;
  for (size_t at = first_end; at < lines.size();) {
    size_t from = at + 1;
    size_t to = std::min(lines.find('\n', from), lines.size());
    at = to;
    std::string_view line = lines.substr(from, to - from);
    if (dispatch::runs_on_workers(std::string(named_command(line)))) {
      // The text lives as long as the last line read from it.
      runtime::spawn([shell, page, text, line] { route_line(*shell, page, line, true); });
    } else {
      route_line(*shell, page, line, false);
    }
  }
  shell->replies->handles.push_back(hold(reply, message));
  pump(*shell);
  return TRUE;
}

// A new document has no calls of the old one to wait for: their replies are dropped, and the
// old document's open messages with them.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  ReplyOutbox& out = *static_cast<Shell*>(data)->replies;
  ++out.page;
  for (const ReplyOutbox::Handle& handle : out.handles) release(handle);
  out.handles.clear();
}

// The page-side half of IPC: posts carry the token, which page scripts can use but not read.
// Calls made close together go out together in one post. Each post is answered
// with the replies ready by then, whichever calls they belong to; while calls wait and no post is
// open, the page posts one without calls to be answered through.
std::string ipc_bridge_script(const std::string& token) {
  return "(() => {\n"
         "  const handler = window.webkit && window.webkit.messageHandlers && "
         "window.webkit.messageHandlers.ipc;\n"
         "  if (!handler) return;\n"
         "  const post = handler.postMessage.bind(handler);\n"
         "  const header = JSON.stringify({ token: " +
         nlohmann::json(token).dump() +
         "});\n"
         "  const parse = JSON.parse;\n"
         "  const stringify = JSON.stringify;\n"
         "  const waiting = new Map();\n"
         "  let nextId = 1;\n"
         "  let lines = [];\n"
         "  let open = 0;\n"
         "  const settle = (id, reply) => {\n"
         "    const resolve = waiting.get(id);\n"
         "    if (!resolve) return;\n"
         "    waiting.delete(id);\n"
         "    resolve(reply);\n"
         "  };\n"
         "  const failAll = (ids, error) => {\n"
         "    for (const id of ids) settle(id, { ok: false, error });\n"
         "  };\n"
         "  const receive = (answer, sent) => {\n"
         "    if (typeof answer !== 'string') return failAll(sent, 'reply could not be "
         "delivered');\n"
         "    if (answer.startsWith('{')) {\n"
         "      let refusal;\n"
         "      try {\n"
         "        refusal = parse(answer).error;\n"
         "      } catch {}\n"
         "      return failAll(sent, typeof refusal === 'string' ? refusal : 'reply could not be "
         "delivered');\n"
         "    }\n"
         "    const cut = answer.indexOf('\\n');\n"
         "    const ids = answer.slice(0, cut).split(',').map(Number);\n"
         "    let replies;\n"
         "    try {\n"
         "      replies = parse(answer.slice(cut + 1));\n"
         "    } catch {\n"
         "      return failAll(ids, 'reply could not be delivered');\n"
         "    }\n"
         "    ids.forEach((id, i) => settle(id, replies[i]));\n"
         "  };\n"
         "  const send = (text, sent) => {\n"
         "    open++;\n"
         "    post(text).then(\n"
         "      (answer) => {\n"
         "        open--;\n"
         "        receive(answer, sent);\n"
         "        if (open === 0 && waiting.size > 0) send(header, []);\n"
         "      },\n"
         "      (e) => {\n"
         "        open--;\n"
         "        failAll(sent, String(e));\n"
         "        if (open === 0) failAll([...waiting.keys()], String(e));\n"
         "      },\n"
         "    );\n"
         "  };\n"
         "  // Sent once a turn of the microtask queue adds no call (a few turns at most): the\n"
         "  // continuations of a batch of replies make their next calls in the same turns.\n"
         "  let seen = 0;\n"
         "  let turns = 0;\n"
         "  const flush = () => {\n"
         "    if (lines.length > seen && turns < 8) {\n"
         "      seen = lines.length;\n"
         "      turns++;\n"
         "      queueMicrotask(flush);\n"
         "      return;\n"
         "    }\n"
         "    const sent = lines.map((line) => line.id);\n"
         "    const text = header + '\\n' + lines.map((line) => line.text).join('\\n');\n"
         "    lines = [];\n"
         "    seen = 0;\n"
         "    turns = 0;\n"
         "    send(text, sent);\n"
         "  };\n"
         "  Object.defineProperty(window, '__korvoIpc', {\n"
         "    value: (cmd, args) =>\n"
         "      new Promise((resolve) => {\n"
         "        const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);\n"
         "        const id = nextId++;\n"
         "        let text;\n"
         "        try {\n"
         "          text = stringify({ id, cmd, args: raw ? {} : (args ?? {}), raw });\n"
         "        } catch (e) {\n"
         "          resolve({ ok: false, error: String(e) });\n"
         "          return;\n"
         "        }\n"
         "        waiting.set(id, resolve);\n"
         "        if (lines.length === 0) queueMicrotask(flush);\n"
         "        lines.push({ id, text });\n"
         "      }),\n"
         "    writable: false,\n"
         "    configurable: false,\n"
         "    enumerable: false,\n"
         "  });\n"
         "})();\n";
}

void add_app_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowApp, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// --- Navigation ----------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (is_app_uri(uri)) return FALSE;
  log::warn(kLog, std::string("navigation refused: ") + (uri ? uri : ""));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The token is all that tells the app's frame from other scripts, so it comes from the
// kernel's random source; without one the window cannot be trusted and the program stops.
std::string random_token() {
  uint8_t bytes[24];
  if (Status filled = net::fill_random(bytes, sizeof bytes); !filled) {
    log::error(kLog, "no random source for the IPC token: " + filled.error());
    std::abort();
  }
  return net::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->web_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  const auto* shell = static_cast<Shell*>(data);
  webkit_application_info_set_name(info, shell->host->config().product_name.c_str());
  // The version the program was stamped with (a release build carries its own).
  if (auto version = host::update::parse_version(shell->host->config().version)) {
    webkit_application_info_set_version(info, static_cast<guint64>(version->major),
                                        static_cast<guint64>(version->minor),
                                        static_cast<guint64>(version->patch));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// The window's chrome: a client-side header area with the window buttons and no title text
// (the title is hidden; the page draws its own header bar below it). Setting a title bar clears
// the window's title, so this comes first. The minimum size holds for the page itself, which the
// header area and the window's frame would otherwise eat into.
void add_header_area(GtkWindow* window, GtkWidget* page, const config::WindowConfig& config) {
  gtk_window_set_resizable(window, config.resizable);
  gtk_widget_set_size_request(page, config.min_width, config.min_height);
  if (!config.decorated) {
    gtk_window_set_decorated(window, FALSE);
    return;
  }
  if (!config.hidden_title) return;
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_label_new(nullptr));
  gtk_widget_set_name(header, "korvo-header");
  gtk_window_set_titlebar(window, header);
}

}  // namespace

std::vector<std::string> page_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> languages;
  for (const std::string& name : locale_names) {
    if (name.empty() || name.find_first_of(".@") != std::string::npos) continue;
    if (name == "C" || name == "POSIX") continue;
    std::string tag = name;
    for (char& c : tag)
      if (c == '_') c = '-';
    if (std::find(languages.begin(), languages.end(), tag) == languages.end())
      languages.push_back(std::move(tag));
  }
  if (languages.empty()) languages.emplace_back("en-US");
  return languages;
}

// The web view's context. WebKit's own data (storage, local storage, media keys, HSTS) and its
// caches (WebKitCache, CacheStorage) go to the data directory, so that a reset removes them;
// its default would put the caches under the user's cache folder, out of the reset's reach.
//
// The web process measures its own memory every few seconds and, once it holds more than about
// what the grid needs with a screenful of pictures, lets go of what it keeps only in case:
// pictures no longer shown, caches, and its allocators' free memory. At WebKit's defaults it
// would not start before a third of the computer's memory (at most 1 GiB), so every thumbnail
// scrolled past stayed. The critical release, which also throws away the page's compiled code
// (costing frames; with an early mark the page was lost in the middle of a long scroll), keeps
// WebKit's mark of half the limit; the process is never killed.
constexpr guint kWebMemoryLimitMiB = 1024;
constexpr double kWebReleaseFromMiB = 96;
constexpr double kWebMemoryPollSeconds = 5;

struct MemoryPressureSettingsDeleter {
  void operator()(WebKitMemoryPressureSettings* s) const {
    webkit_memory_pressure_settings_free(s);
  }
};

WebKitWebContext* make_context(const std::filesystem::path& data_dir) {
  std::unique_ptr<WebKitMemoryPressureSettings, MemoryPressureSettingsDeleter> memory(
      webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(memory.get(), kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(
      memory.get(), kWebReleaseFromMiB / kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_poll_interval(memory.get(), kWebMemoryPollSeconds);
  if (data_dir.empty())
    return WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory.get(), nullptr));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", data_dir.c_str(), nullptr);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory.get(), nullptr));
  g_object_unref(data);  // the context holds it
  return context;        // lives as long as the program
}

void register_schemes(Shell& shell) {
  shell.context = make_context(shell.host->plugin_context().data_dir);
  // Pictures the page no longer shows are let go of at once: a thumbnail scrolled back to comes
  // again from its cache on disk, cheaply, while the models that keep them in memory held a
  // hundred MiB and more after a scroll through a large folder. The model also turns off the
  // back-forward cache and the caching of remote content (the map's tiles), which a one-page
  // program on its own schemes can do without.
  webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The web view reads the C.UTF-8 locale as a language "C", so JavaScript's number and date
  // formats fall back to ICU's POSIX variant; it gets the user's languages spelled out instead.
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) names.emplace_back(*name);
  std::vector<std::string> languages = page_languages(names);
  std::vector<const gchar*> list;
  for (const std::string& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(shell.context, list.data());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.context);
  for (const char* scheme : {"korvo", "image"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(shell.context, "korvo", on_page_scheme, &shell, nullptr);
  webkit_web_context_register_uri_scheme(shell.context, "image", on_image_scheme, &shell, nullptr);
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(shell.context, TRUE);
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started),
                     &shell);
  }
}

void create_window(Shell& shell, const config::WindowConfig& config) {
  shell.ipc_token = random_token();
  shell.replies = std::make_shared<ReplyOutbox>();
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ipc", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc_message),
                   &shell);
  add_app_script(manager, ipc_bridge_script(shell.ipc_token));
  for (const auto& script : shell.host->plugins().page_scripts()) add_app_script(manager, script);
  if (shell.options.automation) {
    std::string settings = host::test_settings_page_script(shell.host->plugin_context());
    if (!settings.empty()) add_app_script(manager, settings);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  shell.web_view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "user-content-manager", manager,
      "settings", settings, "is-controlled-by-automation", shell.options.automation, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  g_signal_connect(shell.web_view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.web_view, "load-changed", G_CALLBACK(on_load_changed), &shell);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  add_header_area(GTK_WINDOW(window), GTK_WIDGET(shell.web_view), config);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  set_window_icon(GTK_WINDOW(window));
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.web_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  shell.window = window;
  shell.host->plugin_context().window = GTK_WINDOW(window);

  shell.window_handle.open_devtools = [&shell]() -> Status {
    return call_on_main([&shell]() -> Status {
      if (!shell.web_view) return err("no web view");
      webkit_web_inspector_show(webkit_web_view_get_inspector(shell.web_view));
      return ok_status();
    });
  };

  std::string page = std::string(kAppOrigin) + "/" + config.page;
  webkit_web_view_load_uri(shell.web_view, page.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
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
