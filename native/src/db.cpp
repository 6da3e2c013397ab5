#include "db.h"

// A minimal opening; the SQL commands are not built yet.
namespace korvo::db {

Result<sqlite3*> open_library(const std::string& path) {
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, whose message must be copied before the close
    // below frees it.
    std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    sqlite3_close_v2(conn);
    return err(msg);
  }
  char* errmsg = nullptr;
  // SQLite keeps foreign key enforcement per connection, not in the file, so each open sets it
  // again.
  if (sqlite3_exec(conn, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr,
                   &errmsg) != SQLITE_OK) {
    std::string msg = errmsg ? errmsg : "pragma failed";
    sqlite3_free(errmsg);
    sqlite3_close_v2(conn);
    return err(msg);
  }
  return conn;
}

CmdResult db_select(DbState&, const std::string&, const nlohmann::json&) {
  return unavailable("db_select");
}
CmdResult db_execute(DbState&, const std::string&, const nlohmann::json&) {
  return unavailable("db_execute");
}
CmdResult db_execute_batch(DbState&, const std::string&) { return unavailable("db_execute_batch"); }

}  // namespace korvo::db
