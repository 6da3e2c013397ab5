/*
 * Turns a named call with JSON arguments into a body of work and sends its result through the
 * call's reply. A table gives each command name its place to run, what judges its paths, and a
 * handler; `dispatch` looks the name up and picks the thread, then `run_call` has the handler
 * decode the arguments and runs the body it returns. Decoding and running are kept apart so that
 * the same handlers can also be probed for the keys they read, without doing any work. Bodies,
 * worker tasks and threads hold the `App` by reference, so it must outlive every call handed over.
 */
#include "app/dispatcher.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include "ai/download.h"
#include "ai/face_box.h"
#include "ai/face_cluster.h"
#include "ai/florence2.h"
#include "ai/phash.h"
#include "ai/pipeline.h"
#include "ai/registry.h"
#include "ai/sface.h"
#include "ai/siglip.h"
#include "ai/yunet.h"
#include "app/app_commands.h"
#include "app/rescan_dirs.h"
#include "base/grant.h"
#include "base/json_args.h"
#include "base/runtime.h"
#include "credentials/keyring.h"
#include "credentials/oauth.h"
#include "credentials/secure_store.h"
#include "credentials/upload_signer.h"
#include "db/db.h"
#include "exif/exif.h"
#include "image/image.h"
#include "watch/watch.h"

namespace korvo::dispatch {
namespace {

using nlohmann::json;

// Reads the arguments of one call in table order; the first failure is kept and named. A probe
// reads nothing: it notes each key and its kind, so the table can be asked what a row reads.
class Args {
 public:
  // Keeps references to the command name, the payload and the repeated members, so all three must
  // outlive this object. `run_call` meets this by building it from a `Call` that it holds
  // throughout.
  Args(const std::string& cmd, Reaches reaches, const json& payload, bool bytes_payload,
       const std::vector<json_args::Repeated>& repeated)
      : cmd_(cmd),
        reaches_(reaches),
        payload_(payload),
        bytes_payload_(bytes_payload),
        repeated_(repeated) {}

  static Args probe(const std::string& cmd, Reaches reaches) {
    // The members are references and need something that outlives the returned object to bind to,
    // hence the statics. The command name is still the caller's own string.
    static const json kNone;
    static const std::vector<json_args::Repeated> kNoRepeats;
    Args a(cmd, reaches, kNone, false, kNoRepeats);
    a.probing_ = true;
    return a;
  }

  // Stays false in a probe: `read` returns before it looks at the payload, and `declares_paths`
  // lets a probe through.
  bool failed() const { return error_.has_value(); }
  // Valid only once `failed()` is true, since it dereferences the stored text.
  Error error() const { return Error{*error_}; }
  const std::vector<ArgumentKey>& keys() const { return keys_; }

  // Like the other typed readers, returns a fallback once a read has failed, so a handler can read
  // straight through without checking each value. `ready` looks for the failure at the end and
  // drops whatever was read.
  std::string string(const char* key) {
    return read(key, "string", json_args::as_string, std::string());
  }
  // A string naming a file, refused when it holds a NUL. Only a row that says what judges its
  // paths may read one.
  std::string path(const char* key) {
    // Checked before the read, so a row marked `Reaches::Nothing` fails with an error about the
    // table row even when the argument itself is well formed.
    if (!declares_paths()) return {};
    return read(key, "path", json_args::as_path, std::string());
  }
  std::vector<std::string> paths(const char* key) {
    if (!declares_paths()) return {};
    return read(key, "paths", json_args::as_paths, std::vector<std::string>());
  }
  // An absent key and an explicit null both give nullopt with no error, while a present value of
  // another type still fails the call.
  std::optional<std::string> optional_string(const char* key) {
    if (failed()) return std::nullopt;
    auto it = member(key);
    // A probe has no payload, so without the `probing_` test it would return here and the key
    // would never be listed.
    if (!probing_ && (!it || (*it)->is_null())) return std::nullopt;
    return read(key, "optional string", json_args::as_string, std::string());
  }
  uint64_t count(const char* key) { return read(key, "count", json_args::as_count, uint64_t(0)); }
  float number(const char* key) { return read(key, "number", json_args::as_float, 0.0f); }
  double real(const char* key) { return read(key, "number", json_args::as_double, 0.0); }
  std::vector<uint8_t> bytes(const char* key) {
    return read(key, "bytes", json_args::as_bytes, std::vector<uint8_t>());
  }
  std::vector<float> floats(const char* key) {
    return read(key, "numbers", json_args::as_floats, std::vector<float>());
  }
  std::vector<std::string> strings(const char* key) {
    return read(key, "strings", json_args::as_strings, std::vector<std::string>());
  }
  json values(const char* key) { return read(key, "values", json_args::as_values, json::array()); }
  // The parsed object cannot show that a member was sent twice, so the repeats noted with the call
  // are handed to the face parser. For the key "face", a repeat with object "/args/face" and key
  // "x" puts "x" in `twice`; repeats in other objects are passed over.
  ai::FaceBbox face_bbox(const char* key) {
    std::vector<std::string> twice;
    const std::string object = "/args/" + std::string(key);
    for (const auto& r : repeated_)
      if (r.object == object) twice.push_back(r.key);
    // Capturing `twice` by reference works because `read` calls the decoder before it returns and
    // does not keep it.
    auto decode = [&twice](const json& v) { return ai::parse_face_bbox(v, twice); };
    return read(key, "face", decode, ai::FaceBbox());
  }
  // Each names a file in the models folder.
  std::vector<ai::ModelFileCheck> model_file_checks(const char* key) {
    if (!declares_paths()) return {};
    auto decode = [](const json& v) -> Result<std::vector<ai::ModelFileCheck>> {
      // All or nothing: the first element that does not parse fails the whole argument, and the
      // elements before it are dropped. An empty array is accepted and gives an empty list.
      if (!v.is_array()) return err(json_args::invalid_type(v, "a sequence"));
      std::vector<ai::ModelFileCheck> out;
      for (const auto& e : v) {
        auto c = ai::parse_model_file_check(e);
        if (!c) return std::move(c).take_error();
        out.push_back(std::move(*c));
      }
      return out;
    };
    return read(key, "model files", decode, std::vector<ai::ModelFileCheck>());
  }

 private:
  // The pointer leads into the payload and is good only as long as the payload is. A payload that
  // is not an object counts as having no members, so a required key is then reported as missing.
  std::optional<const json*> member(const char* key) {
    if (!payload_.is_object()) return std::nullopt;
    auto it = payload_.find(key);
    if (it == payload_.end()) return std::nullopt;
    return &*it;
  }

  bool declares_paths() {
    // Returns true after an earlier failure too, so that the first error is not overwritten; the
    // `read` that follows then gives its fallback.
    if (reaches_ != Reaches::Nothing || probing_ || failed()) return true;
    error_ = "command `" + cmd_ +
             "` reads a path, but its row in the command table does not say "
             "what judges it";
    return false;
  }

  template <class Decode, class T>
  T read(const char* key, const char* kind, Decode decode, T fallback) {
    // Must come first: a probe's payload is an empty placeholder, and going on would record a
    // missing key as an error.
    if (probing_) {
      keys_.push_back({key, kind});
      return fallback;
    }
    if (failed()) return fallback;
    // Tested before the lookup so that the caller hears about the kind of payload, not about a
    // missing key. A command that reads no arguments never gets here and so accepts a bytes
    // payload.
    if (bytes_payload_) {
      fail(key, "command " + cmd_ + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
      return fallback;
    }
    auto it = member(key);
    if (!it) {
      fail(key, "command " + cmd_ + " missing required key " + key);
      return fallback;
    }
    // A key that is present with a null value is not treated as missing; the decoder decides what
    // to make of it.
    auto value = decode(**it);
    if (!value) {
      fail(key, value.error());
      return fallback;
    }
    return std::move(*value);
  }

  // Overwrites any error already held, so callers must test `failed()` first to keep the first
  // one. A `db_select` call without its statement gives "invalid args `sql` for command
  // `db_select`: command db_select missing required key sql".
  void fail(const char* key, const std::string& reason) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + cmd_ + "`: " + reason;
  }

  const std::string& cmd_;
  Reaches reaches_;
  const json& payload_;
  bool bytes_payload_;
  const std::vector<json_args::Repeated>& repeated_;
  std::optional<std::string> error_;
  bool probing_ = false;
  // Filled only by a probe, in the order the handler reads.
  std::vector<ArgumentKey> keys_;
};

// OwnThread: a task whose body may wait without bound (the callback server's accept), so it runs
// on a thread of its own and never holds a worker the other commands share.
enum class Runs { Inline, Task, TaskPool, OwnThread };

// A handler reads its arguments and returns a body to run, or the argument error.
using Body = std::function<CmdResult()>;
using Handler = std::function<Result<Body>(app::App&, Args&, const WindowHandle*)>;

// Every row says whether the command takes a path from the page, and what judges it (see
// `Reaches`): the one place that tells, read by the table test as by a newcomer.
struct Command {
  // Inline runs on the thread that called `dispatch`, and Task on a command worker. TaskPool
  // decodes its arguments on a worker and then passes the body to `runtime::run_blocking`.
  Runs runs;
  Reaches reaches;
  // Must read its arguments without branching on their values, because a probe sees only fallbacks
  // and would not list a key read under a condition. It must also leave `app.states` to the body,
  // since a probe passes an `App` that was never set up.
  Handler handler;
};

// Called last in each handler, after all the reads. On failure the closure, which may hold
// fallbacks, is thrown away unrun. `Body` is a `std::function`, so whatever the closure captures
// must be copyable.
template <class F>
Result<Body> ready(Args& a, F f) {
  if (a.failed()) return a.error();
  return Body(std::move(f));
}

// The upload's signing time: the clock, except that a caller without a window (korvo-ipc, the
// front end's tests) may fix it in seconds since 1970 through KORVO_TEST_SIGNING_TIME.
std::time_t signing_time(const WindowHandle* window) {
  if (!window) {
    // An empty variable counts as unset.
    if (const char* fixed = std::getenv("KORVO_TEST_SIGNING_TIME"); fixed && *fixed) {
      char* end = nullptr;
      long long seconds = std::strtoll(fixed, &end, 10);
      // The whole text must be a number: "1700000000" is used as it stands, while "1700000000s"
      // leaves `end` on the "s" and falls through to the clock.
      if (end && *end == '\0') return static_cast<std::time_t>(seconds);
    }
  }
  return std::time(nullptr);
}

const std::unordered_map<std::string, Command>& table() {
  // Built on first use, never changed and never freed. Tasks and detached threads keep references
  // to its rows, and these stay valid even while the process is shutting down.
  static const auto* commands = new std::unordered_map<std::string, Command>{
      {"db_select",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto sql = a.string("sql");
          auto params = a.values("params");
          // The arguments are captured by copy because the body runs after `Args` is gone.
          // `app.states.db` is dereferenced inside the body, so building the closure does not need
          // the states; the other rows follow the same pattern.
          return ready(a,
                       [&app, sql, params] { return db::db_select(*app.states.db, sql, params); });
        }}},
      {"db_execute",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto sql = a.string("sql");
          auto params = a.values("params");
          return ready(a,
                       [&app, sql, params] { return db::db_execute(*app.states.db, sql, params); });
        }}},
      {"db_execute_batch",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto sql = a.string("sql");
          return ready(a, [&app, sql] { return db::db_execute_batch(*app.states.db, sql); });
        }}},
      {"rescan_read_dirs",
       {Runs::Task, Reaches::Granted,
        [](app::App& app, Args& a, auto) {
          // The row's `Reaches::Granted` only permits the paths to be read here. The judging
          // happens in the body, where `rescan_read_dirs` opens each folder through `grant::open`.
          auto dirs = a.paths("dirs");
          auto sql = a.string("sql");
          return ready(a, [&app, dirs, sql] {
            return app::rescan_read_dirs(app.handle, *app.states.db, dirs, sql);
          });
        }}},
      {"fs_watch_start",
       {Runs::Task, Reaches::Granted,
        [](app::App& app, Args& a, auto) {
          auto id = a.string("watcherId");
          auto paths = a.paths("paths");
          return ready(a, [&app, id, paths] {
            return watch::fs_watch_start(app.handle, *app.states.watch, id, paths);
          });
        }}},
      {"fs_watch_stop",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto id = a.string("watcherId");
          return ready(a, [&app, id] { return watch::fs_watch_stop(*app.states.watch, id); });
        }}},
      {"image_resize_to_bytes",
       {Runs::TaskPool, Reaches::Granted,
        [](app::App& app, Args& a, auto) {
          auto source = a.path("sourcePath");
          auto mtime = a.string("mtime");
          return ready(a, [&app, source, mtime] {
            return image::image_resize_to_bytes(app.handle, source, mtime);
          });
        }}},
      {"exif_extract",
       {Runs::TaskPool, Reaches::Granted,
        [](app::App& app, Args& a, auto) {
          auto path = a.path("path");
          // `grant::granted` is called when the body runs, not when the arguments are decoded.
          return ready(
              a, [&app, path] { return exif::exif_extract(grant::granted(app.handle), path); });
        }}},
      {"exif_extract_many",
       {Runs::TaskPool, Reaches::Granted,
        [](app::App& app, Args& a, auto) {
          auto paths = a.paths("paths");
          return ready(a, [&app, paths] {
            return exif::exif_extract_many(grant::granted(app.handle), paths);
          });
        }}},
      {"exif_extract_bytes",
       {Runs::TaskPool, Reaches::Nothing,
        [](app::App&, Args& a, auto) {
          auto bytes = a.bytes("bytes");
          return ready(a, [bytes] { return exif::exif_extract_bytes(bytes); });
        }}},
      {"ai_phash",
       {Runs::Inline, Reaches::Nothing,
        [](app::App&, Args& a, auto) {
          // The row is Inline, so the hashing holds the thread that called `dispatch`, and the
          // reply is made before `dispatch` returns.
          auto bytes = a.bytes("imageBytes");
          return ready(a, [bytes] { return ai::ai_phash(bytes); });
        }}},
      {"ai_models_path",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          return ready(a, [&app] { return ai::ai_models_path(app.handle); });
        }}},
      {"ai_load_model",
       {Runs::TaskPool, Reaches::Models,
        [](app::App& app, Args& a, auto) {
          auto path = a.path("modelPath");
          return ready(
              a, [&app, path] { return ai::ai_load_model(app.handle, *app.states.ai, path); });
        }}},
      {"ai_unload_model",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto id = a.string("modelId");
          return ready(a, [&app, id] { return ai::ai_unload_model(*app.states.ai, id); });
        }}},
      {"ai_siglip_embed_image",
       {Runs::TaskPool, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto id = a.string("modelId");
          auto bytes = a.bytes("imageBytes");
          return ready(a, [&app, id, bytes] {
            return ai::ai_siglip_embed_image(*app.states.ai, id, bytes);
          });
        }}},
      {"ai_siglip_embed_text",
       {Runs::TaskPool, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto id = a.string("modelId");
          auto text = a.string("text");
          return ready(
              a, [&app, id, text] { return ai::ai_siglip_embed_text(*app.states.ai, id, text); });
        }}},
      {"ai_load_tag_vocab",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          return ready(a, [&app] { return ai::ai_load_tag_vocab(app.handle); });
        }}},
      {"ai_score_tags",
       {Runs::TaskPool, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto embedding = a.floats("imageEmbedding");
          auto num_tags = a.count("numTags");
          auto threshold = a.number("threshold");
          auto max_tags = a.count("maxTags");
          return ready(a, [&app, embedding, num_tags, threshold, max_tags] {
            return ai::ai_score_tags(app.handle, *app.states.tag_embeddings, embedding, num_tags,
                                     threshold, max_tags);
          });
        }}},
      {"ai_describe",
       {Runs::TaskPool, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto id = a.string("modelId");
          auto bytes = a.bytes("imageBytes");
          return ready(a, [&app, id, bytes] { return ai::ai_describe(*app.states.ai, id, bytes); });
        }}},
      {"ai_process_photo",
       {Runs::TaskPool, Reaches::Granted,
        [](app::App& app, Args& a, auto) {
          // The order of these reads decides which bad argument is reported first, and it is also
          // the order `argument_keys` gives.
          ai::ProcessPhotoArgs p;
          p.source_path = a.path("sourcePath");
          p.mtime = a.string("mtime");
          p.siglip_id = a.string("siglipId");
          p.yunet_id = a.string("yunetId");
          p.sface_id = a.string("sfaceId");
          p.face_threshold = a.number("faceThreshold");
          p.num_tags = a.count("numTags");
          p.tag_threshold = a.number("tagThreshold");
          p.max_tags = a.count("maxTags");
          return ready(a, [&app, p] {
            return ai::ai_process_photo(app.handle, *app.states.ai, *app.states.tag_embeddings, p);
          });
        }}},
      {"ai_download_model",
       {Runs::Task, Reaches::Models,
        [](app::App& app, Args& a, auto) {
          auto url = a.string("url");
          auto dest = a.path("destPath");
          // Reaches the download as nullopt when the page leaves the key out or sends null.
          auto sha = a.optional_string("expectedSha256");
          return ready(a, [&app, url, dest, sha] {
            return ai::ai_download_model(app.handle, url, dest, sha);
          });
        }}},
      {"ai_check_models",
       {Runs::Task, Reaches::Models,
        [](app::App& app, Args& a, auto) {
          auto files = a.model_file_checks("files");
          return ready(a, [&app, files] { return ai::ai_check_models(app.handle, files); });
        }}},
      {"ai_delete_models",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          return ready(a, [&app] { return ai::ai_delete_models(app.handle); });
        }}},
      {"ai_detect_faces",
       {Runs::TaskPool, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto id = a.string("modelId");
          auto bytes = a.bytes("imageBytes");
          return ready(
              a, [&app, id, bytes] { return ai::ai_detect_faces(*app.states.ai, id, bytes); });
        }}},
      {"ai_face_embed",
       {Runs::TaskPool, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto id = a.string("modelId");
          auto bytes = a.bytes("imageBytes");
          auto face = a.face_bbox("face");
          return ready(a, [&app, id, bytes, face] {
            return ai::ai_face_embed(*app.states.ai, id, bytes, face);
          });
        }}},
      {"ai_cluster_faces",
       {Runs::TaskPool, Reaches::Nothing,
        [](app::App&, Args& a, auto) {
          ai::ClusterPart p;
          p.run = a.string("run");
          p.part = a.count("part");
          p.parts = a.count("parts");
          p.embeddings = a.string("embeddings");
          p.dimension = a.count("dimension");
          // Read as a double, unlike the thresholds of the tagging commands, which are read as
          // floats.
          p.epsilon = a.real("epsilon");
          p.min_points = a.count("minPoints");
          // Moved so that the embeddings text is not copied again on its way into the closure; `p`
          // is not used afterwards.
          return ready(a, [p = std::move(p)] { return ai::ai_cluster_faces(p); });
        }}},
      {"keyring_get",
       {Runs::Task, Reaches::Nothing,
        [](app::App&, Args& a, auto) {
          auto key = a.string("key");
          return ready(a, [key] { return keyring::keyring_get(key); });
        }}},
      {"keyring_set",
       {Runs::Task, Reaches::Nothing,
        [](app::App&, Args& a, auto) {
          auto key = a.string("key");
          auto value = a.string("value");
          return ready(a, [key, value] { return keyring::keyring_set(key, value); });
        }}},
      {"keyring_delete",
       {Runs::Task, Reaches::Nothing,
        [](app::App&, Args& a, auto) {
          auto key = a.string("key");
          return ready(a, [key] { return keyring::keyring_delete(key); });
        }}},
      {"secure_store_get",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto key = a.string("key");
          return ready(a, [&app, key] {
            return secure_store::secure_store_get(*app.states.secure_store, key);
          });
        }}},
      {"secure_store_set",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto key = a.string("key");
          auto value = a.string("value");
          return ready(a, [&app, key, value] {
            return secure_store::secure_store_set(*app.states.secure_store, key, value);
          });
        }}},
      {"secure_store_delete",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          auto key = a.string("key");
          return ready(a, [&app, key] {
            return secure_store::secure_store_delete(*app.states.secure_store, key);
          });
        }}},
      {"oauth_start_server",
       {Runs::OwnThread, Reaches::Nothing,
        [](app::App&, Args& a, auto) {
          return ready(a, [] { return oauth::oauth_start_server(); });
        }}},
      {"r2_sign_request",
       {Runs::Task, Reaches::Nothing,
        [](app::App&, Args& a, const WindowHandle* window) {
          auto method = a.string("method");
          auto url = a.string("url");
          auto payload_hash = a.string("payloadHash");
          // Settled while decoding, so the body needs only the time and not the window. A probe
          // comes through here with a null window and its result is dropped.
          std::time_t when = signing_time(window);
          return ready(a, [method, url, payload_hash, when] {
            return upload_signer::r2_sign_request(upload_signer::current_settings(), method, url,
                                                  payload_hash, when);
          });
        }}},
      {"trash_file",
       {Runs::Task, Reaches::Granted,
        [](app::App& app, Args& a, auto) {
          auto path = a.path("path");
          return ready(a, [&app, path] { return app::trash_file(app.handle, path); });
        }}},
      {"reset_app_data",
       {Runs::Task, Reaches::Nothing,
        [](app::App& app, Args& a, auto) {
          // `dispatch` lets this command run before the app is ready, so its body must keep to
          // `app.handle` and not touch `app.states`.
          return ready(a, [&app] { return app::reset_app_data(app.handle); });
        }}},
      {"open_devtools",
       {Runs::Task, Reaches::Nothing,
        [](app::App&, Args& a,
           const WindowHandle*
               window) { return ready(a, [window] { return app::open_devtools(window); }); }}},
  };
  return *commands;
}

// Turns anything thrown into an error result. Otherwise the call would get no reply, and on a
// detached thread the exception would end the process.
CmdResult run_guarded(const Body& body) {
  try {
    return body();
  } catch (...) {
    return err(runtime::describe_exception(std::current_exception()));
  }
}

void run_call(const Command& command, app::App& app, const Call& call) {
  // Only the decoding is inside this `try`. The replies are made outside it, so an exception
  // thrown by a reply is not caught here and answered a second time.
  Result<Body> body = [&]() -> Result<Body> {
    try {
      Args args(call.cmd, command.reaches, call.args, call.bytes_payload, call.repeated);
      return command.handler(app, args, call.window);
    } catch (...) {
      return err(runtime::describe_exception(std::current_exception()));
    }
  }();
  if (!body) {
    call.reply(std::move(body).take_error());
    return;
  }
  // The guard goes inside the pooled work, so a throwing body comes back as an error result. The
  // reply is then made from this thread, not from the one that ran the body.
  if (command.runs == Runs::TaskPool) {
    Body work = std::move(*body);
    call.reply(runtime::run_blocking([work] { return run_guarded(work); }));
  } else {
    // Inline, Task and OwnThread all end here: `dispatch` has already chosen the thread, so the
    // body simply runs on the current one.
    call.reply(run_guarded(*body));
  }
}

}  // namespace

std::string not_found_text(const std::string& cmd) {
  return "Command " + cmd + " not found";
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& [name, command] : table()) names.push_back(name);
  return names;
}

Reaches reaches(const std::string& cmd) {
  const auto& commands = table();
  auto it = commands.find(cmd);
  // An unknown name gets the same answer as a command that takes no paths, so the result does not
  // tell whether a command exists.
  return it == commands.end() ? Reaches::Nothing : it->second.reaches;
}

std::vector<ArgumentKey> argument_keys(const std::string& cmd) {
  const auto& commands = table();
  auto it = commands.find(cmd);
  if (it == commands.end()) return {};
  // Handlers only read their arguments and make a body; the body, which would use the app's
  // states, is never run.
  static app::App* const nothing_set_up = new app::App;
  // Runs the real handler, so the list cannot drift from what the command reads. For `db_select`
  // it gives "sql" of kind "string", then "params" of kind "values".
  Args probe = Args::probe(cmd, it->second.reaches);
  (void)it->second.handler(*nothing_set_up, probe, nullptr);
  return probe.keys();
}

bool runs_on_workers(const std::string& cmd) {
  const auto& commands = table();
  auto it = commands.find(cmd);
  // Inline and OwnThread commands answer false, and so does an unknown name.
  return it != commands.end() &&
         (it->second.runs == Runs::Task || it->second.runs == Runs::TaskPool);
}

bool dispatch(app::App& app, Call call) {
  const auto& commands = table();
  auto it = commands.find(call.cmd);
  if (it == commands.end()) return false;
  const Command& command = it->second;
  // Without the managed states only the reset can run: it needs nothing but the data folder.
  if (!app.ready.load(std::memory_order_acquire) && call.cmd != "reset_app_data") {
    // Answered here, so the function returns true although no handler ran. The acquire load in the
    // test above makes whatever was written before a matching release store of `ready` visible to
    // the bodies.
    call.reply(err(app::not_ready_text(app)));
    return true;
  }
  // `on_worker` spares only Task rows the hand-over. With it set, `db_select` runs right here,
  // while `image_resize_to_bytes`, a TaskPool row, is still spawned and then passes its body to
  // the pool.
  if (command.runs == Runs::Inline || (command.runs == Runs::Task && call.on_worker)) {
    run_call(command, app, call);
    return true;
  }
  if (command.runs == Runs::OwnThread) {
    // Shared rather than moved into the thread's closure: if the thread cannot be started, the
    // closure is lost, and the call is still needed here to send the error.
    auto shared = std::make_shared<Call>(std::move(call));
    try {
      // Nothing joins this thread, so the call lives for as long as the closure's copy of `shared`
      // does.
      std::thread([&command, &app, shared] { run_call(command, app, *shared); }).detach();
    } catch (...) {
      // Reached only when no thread was started, so this cannot be a second reply.
      shared->reply(err(runtime::describe_exception(std::current_exception())));
    }
    return true;
  }
  // The call moves into the task, which then owns it until the reply has been made. `command`
  // refers to the table and not to the call, so the move leaves it valid.
  runtime::spawn([&command, &app, call = std::move(call)] { run_call(command, app, call); });
  return true;
}

}  // namespace korvo::dispatch
