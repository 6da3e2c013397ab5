// A loadable SQLite extension for the benchmarks' sqlite3 program runs: it makes the default VFS
// a copy of the current one whose clock counts microseconds where the engine expects
// milliseconds. The program's statement timer reads that clock, so its "real" figure, printed in
// seconds, then reads as milliseconds to three decimals instead of whole milliseconds. Files keep
// going through the original VFS's methods; only the clock changes.
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include <time.h>

static sqlite3_vfs fine_vfs;

static int fine_time(sqlite3_vfs* vfs, sqlite3_int64* now) {
  (void)vfs;
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return SQLITE_ERROR;
  *now = (sqlite3_int64)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
  return SQLITE_OK;
}

int sqlite3_peerclock_init(sqlite3* db, char** error, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  (void)db;
  (void)error;
  sqlite3_vfs* current = sqlite3_vfs_find(0);
  if (!current || current->iVersion < 2) return SQLITE_ERROR;
  fine_vfs = *current;
  fine_vfs.zName = "peer-clock";
  fine_vfs.xCurrentTimeInt64 = fine_time;
  // Kept loaded: the VFS must outlive the connection that loaded it.
  return sqlite3_vfs_register(&fine_vfs, 1) == SQLITE_OK ? SQLITE_OK_LOAD_PERMANENTLY
                                                         : SQLITE_ERROR;
}
