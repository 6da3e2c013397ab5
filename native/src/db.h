// The library database: its one connection and the three SQL commands.
#pragma once

#include <mutex>
#include <string>

#include <sqlite3.h>

#include "result.h"

namespace korvo::db {

// The open library connection, shared by every database command under one lock.
struct DbState {
  std::mutex mutex;
  sqlite3* conn = nullptr;  // lives until the process ends
};

// Opens (creating if needed) the library database at `path`.
Result<sqlite3*> open_library(const std::string& path);

CmdResult db_select(DbState& state, const std::string& sql, const nlohmann::json& params);
CmdResult db_execute(DbState& state, const std::string& sql, const nlohmann::json& params);
CmdResult db_execute_batch(DbState& state, const std::string& sql);

}  // namespace korvo::db
