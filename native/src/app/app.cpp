/*
 * Brings the native core up in one pass: data folder, library database, managed states, then a
 * flag that tells other threads the outcome. Nothing is put into the managed states until the
 * library has opened, so a failed start leaves them untouched, while the paths already noted in
 * the handle stay.
 */
#include "app/app.h"

#include <sys/stat.h>

#include <system_error>

#include "base/data_folder.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace korvo::app {
namespace {

constexpr const char* kLog = "korvo_lib";

Status setup_states(App& app, const std::optional<std::filesystem::path>& data_dir_override) {
  auto chosen = data_folder::chosen(data_dir_override);
  if (!chosen) return std::move(chosen).take_error();
  std::filesystem::path data_dir = *chosen;
  if (Status made = paths::create_private_dir(data_dir); !made)
    return err("Failed to create app data dir: " + made.error());

  // Known before the library opens, so a reset can still remove the data folder of a library
  // that cannot be opened.
  app.handle.paths.data_dir = data_dir;
  if (app.handle.paths.resource_dir.empty()) app.handle.paths.resource_dir = paths::resource_dir();

  std::string db_path = data_folder::library(data_dir).string();
  // File names on Linux may hold any bytes, so a data folder whose path is not UTF-8 is refused
  // before the database is opened.
  if (!utf8::is_valid(db_path)) return err("Invalid db path");
  auto conn = db::open_library(db_path);
  if (!conn) return err("Database init failed: " + conn.error());

  auto db_state = std::make_unique<db::DbState>();
  db_state->conn = *conn;
  // Listings read apart from the writes; without the second connection they share the first.
  if (auto reader = db::open_reader(db_path))
    db_state->reader.conn = *reader;
  else
    log::warn(kLog, "listings share the library connection: " + reader.error());
  app.states.db = std::move(db_state);
  app.states.watch = std::make_unique<watch::WatchState>();
  app.states.secure_store =
      std::make_unique<secure_store::SecureStoreState>(data_folder::secure_store(data_dir));
  app.states.ai = std::make_unique<ai::AiState>();
  app.states.tag_embeddings = std::make_unique<ai::TagEmbeddingsState>();
  // Stays after the assignments above: a thread that sees true here may use the state pointers.
  app.ready.store(true);
  log::info(kLog, "setup complete, data dir " + data_dir.string());
  return ok_status();
}

}  // namespace

// The text is read only once `failed` is seen; this acquire pairs with the release in setup.
// `ready` is not consulted, so callers check it first.
std::string not_ready_text(const App& app) {
  if (app.failed.load(std::memory_order_acquire)) return app.startup_failure;
  return "the application is still starting";
}

Status setup(App& app, const std::optional<std::filesystem::path>& data_dir_override) {
  Status s = setup_states(app, data_dir_override);
  if (!s) {
    // The text must be complete before the flag goes up, since readers take the flag as leave to
    // read it.
    app.startup_failure = s.error();
    app.failed.store(true, std::memory_order_release);
    log::error(kLog, s.error());
  }
  return s;
}

}  // namespace korvo::app
