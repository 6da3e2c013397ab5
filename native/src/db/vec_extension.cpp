/*
 * Registers sqlite-vec's entry point with SQLite once per process and answers every later call
 * from the remembered result code.
 */
#include "db/vec_extension.h"

#include <sqlite3.h>

#include <sqlite-vec.h>

namespace korvo::vec {

Status register_auto_extension() {
  static const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(sqlite3_vec_init));
  if (rc != SQLITE_OK)
    return err(std::string("sqlite-vec registration failed: ") + sqlite3_errstr(rc));
  return ok_status();
}

}  // namespace korvo::vec
