// The library database: its one connection and the three SQL commands the front end runs its
// statements through. The native side holds no SQL of its own; the schema is the front end's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "base/handles.h"
#include "base/result.h"

namespace korvo::db {

using Stmt = CHandle<sqlite3_stmt, sqlite3_finalize>;

// Compiled statements of the page's row statements (SELECT, INSERT, UPDATE, DELETE, WITH,
// REPLACE), by their exact SQL text, the most recently used first. Compiling a statement with
// the index triggers costs more than running it. Any other statement (schema changes, pragmas,
// a rollback) and every batch empty the cache, so a statement never outlives the schema it was
// compiled for and a pragma's answer is never one compiled earlier.
struct StatementCache {
  static constexpr size_t kCapacity = 64;
  struct Entry {
    std::string sql;
    Stmt stmt;
  };
  std::list<Entry> entries;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // views of entries' sql
};

// Takes the statement compiled for `sql` out of the cache, or a null statement.
Stmt take_cached(StatementCache& cache, const std::string& sql);
// Hands a reset statement back as the most recent; the least recent beyond capacity is finalised.
void put_cached(StatementCache& cache, std::string sql, Stmt stmt);
void clear_cache(StatementCache& cache);
// What running a text means for the kept statements, by its first keyword: a row statement may
// itself be kept; the transaction statements that change no schema (BEGIN, COMMIT, END,
// SAVEPOINT, RELEASE) leave them valid; anything else may invalidate them.
enum class CacheUse { keep, leave, clear };
CacheUse cache_use(std::string_view sql);

// The open library connection, shared by every database command under one lock.
struct DbState {
  std::mutex mutex;
  sqlite3* conn = nullptr;  // lives until the process ends
  // Set when a command ended abnormally holding `mutex`; read by the reader's commands too.
  std::atomic<bool> poisoned{false};
  // Whether `conn` is inside a transaction (one the page began with BEGIN), as the last command
  // on it left it; written under `mutex`.
  std::atomic<bool> in_transaction{false};
  StatementCache statements;    // guarded by `mutex`
  size_t large_reply_room = 0;  // guarded by `mutex`; what the last large listing's text took
  // A second connection, read-only, for the row listings of `db_select`: WAL lets it read while
  // `conn` writes, so a large listing holds no write behind its lock. Null when it could not be
  // opened; everything then runs on `conn`.
  struct Reader {
    std::mutex mutex;
    sqlite3* conn = nullptr;    // lives until the process ends
    bool poisoned = false;      // guarded by `mutex`
    StatementCache statements;  // guarded by `mutex`
    size_t large_reply_room = 0;
  } reader;
};

// The engine's process-wide settings; call before the first connection (later calls change
// nothing). SQLite keeps no statistics of its own allocations: each would take a global lock, and
// nothing reads them. Every connection opened afterwards has sqlite-vec.
void configure_engine();

// Opens (creating if needed) the library database at `path`: WAL journal, foreign keys, FTS5 and
// sqlite-vec probes, `hamming_distance`. ATTACH and DETACH are refused on this connection and
// extension loading stays off, since the page may run any SQL.
// A library file that exists but may not be read or written, or a folder in which its log files
// cannot be made, fails with "Failed to open database: " and a cause that says which, with its
// path ("the library file is read-only: …", "… is on a read-only file system: …").
Result<sqlite3*> open_library(const std::string& path);

// Why the process may not read and write the library at `path` (and its log files beside it),
// by the file system's own answer; none when it may.
std::optional<std::string> library_access_fault(const std::string& path);

// The read-only connection to the library at `path` (already opened by `open_library`), with the
// same functions, the same refusals and the same memory map.
Result<sqlite3*> open_reader(const std::string& path);

// Whether `sql` may run on the read-only connection: a SELECT (or WITH) that names none of the
// functions whose answer belongs to the connection that wrote (changes, last_insert_rowid). Whether
// it writes is asked of its compile as well.
bool may_read_apart(std::string_view sql);

CmdResult db_select(DbState& state, const std::string& sql, const nlohmann::json& params);
CmdResult db_execute(DbState& state, const std::string& sql, const nlohmann::json& params);
CmdResult db_execute_batch(DbState& state, const std::string& sql);

// Runs `fn` on the connection while holding the state's lock. An exception that leaves `fn`
// poisons the lock (and propagates): every later call answers
// "Lock error: poisoned lock: another task failed inside".
CmdResult with_connection(DbState& state, const std::function<CmdResult(sqlite3*)>& fn);

// A database value as bound to a statement parameter.
using Blob = std::vector<uint8_t>;
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// The JSON-to-SQL mapping of statement parameters ({"__hex": "..."} objects become BLOBs).
SqlValue json_to_sql_value(const nlohmann::json& value);

// Decodes the digits of a `__hex` member, two per byte; see json_to_sql_value.
Blob hex_to_bytes(const std::string& hex);

}  // namespace korvo::db
