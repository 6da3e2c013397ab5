// Start-up's native core: the setup hook and the five managed states.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ai/state.h"
#include "base/app_handle.h"
#include "base/result.h"
#include "credentials/secure_store.h"
#include "db/db.h"
#include "watch/watch.h"

namespace korvo::app {

// Registered once by the setup hook, never replaced, never destroyed before exit.
struct ManagedStates {
  std::unique_ptr<db::DbState> db;
  std::unique_ptr<watch::WatchState> watch;
  std::unique_ptr<secure_store::SecureStoreState> secure_store;
  std::unique_ptr<ai::AiState> ai;
  std::unique_ptr<ai::TagEmbeddingsState> tag_embeddings;
};

struct App {
  AppHandle handle;
  ManagedStates states;
  std::atomic<bool> ready{false};  // set once the setup hook has returned successfully
  // Set when the setup hook failed; `startup_failure` (written before) is its error, which every
  // command but the reset answers, so the page can show it and offer the reset.
  std::atomic<bool> failed{false};
  std::string startup_failure;
};

// The answer of a command while the application is not set up: the setup hook's error, or
// "the application is still starting".
std::string not_ready_text(const App& app);

// The setup hook. `data_dir` overrides the resolved data directory (korvo-ipc, tests).
Status setup(App& app, const std::optional<std::filesystem::path>& data_dir = std::nullopt);

}  // namespace korvo::app
