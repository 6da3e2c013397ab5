#include "db/db.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "base/handles.h"
#include "base/log.h"
#include "base/utf8.h"
#include "db/vec_extension.h"

namespace korvo::db {
namespace {

using nlohmann::json;

constexpr const char* kLog = "korvo_lib::db";
// The DbState lock is the only serialisation the connection gets.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReaderOpenFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
constexpr const char* kReturnedRows = "Execute returned results - did you mean to call query?";
constexpr const char* kNoStatement = "the SQL text holds no statement";

// ---------------------------------------------------------------------------------------------
// Error texts

// The engine's message; for a syntax-level failure with a known position, also the text the
// compiler was given and the byte offset into it.
// Both are quoted at about 1 KiB, so that a long statement still ends its error with the offset.
std::string compile_error(sqlite3* conn, int rc, std::string_view text) {
  std::string msg = utf8::quote_input(sqlite3_errmsg(conn));
  int offset = sqlite3_error_offset(conn);
  if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
    msg += " in ";
    msg += utf8::quote_input(text);
    msg += " at offset " + std::to_string(offset);
  }
  return msg;
}

// Compiles the first statement of `text`. A text without a statement yields a null statement.
Result<Stmt> prepare(sqlite3* conn, std::string_view text, const char** tail = nullptr,
                     unsigned flags = 0) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return err("the SQL text is too long");
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(conn, text.data(), static_cast<int>(text.size()), flags, &raw, tail);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return err(compile_error(conn, rc, text));
  return stmt;
}

// Runs every statement of `sql` once, in order, ignoring rows; stops at the first failure with
// the statements before it applied.
Status run_batch(sqlite3* conn, std::string_view sql) {
  // The compiler stops at a NUL, so the statements after one would silently never run.
  if (sql.find('\0') != std::string_view::npos) return err("the SQL text contains a NUL character");
  const char* rest = sql.data();
  const char* end = rest + sql.size();
  while (rest < end) {
    const char* tail = nullptr;
    auto stmt = prepare(conn, std::string_view(rest, end - rest), &tail);
    if (!stmt) return std::move(stmt).take_error();
    if (!*stmt) break;  // only blanks or comments left
    int rc = sqlite3_step(stmt->get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err(sqlite3_errmsg(conn));
    rest = tail;
  }
  return ok_status();
}

// ---------------------------------------------------------------------------------------------
// Kept statements

// The first keyword of the text, upper-cased, after blanks and comments; empty when none.
std::string leading_keyword(std::string_view sql) {
  size_t p = 0;
  while (p < sql.size()) {
    unsigned char c = static_cast<unsigned char>(sql[p]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++p;
    } else if (sql.substr(p, 2) == "--") {
      size_t nl = sql.find('\n', p);
      p = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(p, 2) == "/*") {
      size_t close = sql.find("*/", p + 2);
      p = close == std::string_view::npos ? sql.size() : close + 2;
    } else {
      break;
    }
  }
  std::string word;
  for (; p < sql.size() && std::isalpha(static_cast<unsigned char>(sql[p])); ++p)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[p])));
  return word;
}

bool is_one_of(const std::string& word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A statement for one command: taken from the cache or compiled afresh, and when the command is
// done, reset with its bindings cleared and handed back (or finalised when it may not be kept).
class Lease {
 public:
  Lease(StatementCache& cache, const std::string& sql) : cache_(cache), sql_(sql) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!stmt_) return;
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    if (keep_) put_cached(cache_, sql_, std::move(stmt_));
  }

  // The compiled first statement (null when the text holds none), or the compile error.
  Result<sqlite3_stmt*> open(sqlite3* conn) {
    const CacheUse use = cache_use(sql_);
    keep_ = use == CacheUse::keep;
    if (keep_) {
      if (Stmt kept = take_cached(cache_, sql_)) {
        stmt_ = std::move(kept);
        reused_ = true;
        return stmt_.get();
      }
    } else if (use == CacheUse::clear) {
      clear_cache(cache_);
    }
    return compile(conn);
  }

  // Whether the statement came from the cache rather than a compile of this call.
  bool reused() const { return reused_; }

  // Drops a kept statement that failed and compiles the text afresh, so that the call answers
  // exactly as a first compile would (a schema changed by another process fails in the compile).
  Result<sqlite3_stmt*> recompile(sqlite3* conn) {
    stmt_.reset();
    reused_ = false;
    return compile(conn);
  }

 private:
  Result<sqlite3_stmt*> compile(sqlite3* conn) {
    auto compiled = prepare(conn, sql_, nullptr, keep_ ? SQLITE_PREPARE_PERSISTENT : 0);
    if (!compiled) return std::move(compiled).take_error();
    stmt_ = std::move(*compiled);
    return stmt_.get();
  }

  StatementCache& cache_;
  const std::string& sql_;
  Stmt stmt_;
  bool keep_ = false;
  bool reused_ = false;
};

// ---------------------------------------------------------------------------------------------
// hamming_distance(a, b): differing bits over the shorter of two BLOBs.

void hamming_distance(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < 2; ++i) {
    if (sqlite3_value_type(argv[i]) != SQLITE_BLOB) {
      sqlite3_result_error(ctx, "Invalid type", -1);
      return;
    }
  }
  // A zero-length BLOB gives a null pointer, which the loop then never reads.
  auto* a = static_cast<const uint8_t*>(sqlite3_value_blob(argv[0]));
  int na = sqlite3_value_bytes(argv[0]);
  auto* b = static_cast<const uint8_t*>(sqlite3_value_blob(argv[1]));
  int nb = sqlite3_value_bytes(argv[1]);
  int n = std::min(na, nb);
  int64_t bits = 0;
  for (int i = 0; i < n; ++i) bits += std::popcount(static_cast<uint8_t>(a[i] ^ b[i]));
  sqlite3_result_int64(ctx, bits);
}

bool equals_ignoring_case(const char* a, const char* b) {
  if (!a) return false;
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

// The page can send any SQL; it must not make the connection read or write other files (nor
// place its temporary files, nor learn which folders exist from where they may go), nor edit the
// schema's text (a broken schema would make every later start fail).
int refuse_attach(void*, int action, const char* arg1, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  if (action == SQLITE_PRAGMA && (equals_ignoring_case(arg1, "writable_schema") ||
                                  equals_ignoring_case(arg1, "temp_store_directory")))
    return SQLITE_DENY;
  return SQLITE_OK;
}

Result<std::string> probe_vec_version(sqlite3* conn) {
  auto stmt = prepare(conn, "SELECT vec_version()");
  if (!stmt) return std::move(stmt).take_error();
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return err("Query returned no rows");
  if (rc != SQLITE_ROW) return err(sqlite3_errmsg(conn));
  if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT)
    return err("Invalid column type at index 0: the version is not text");
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
  return std::string(p, sqlite3_column_bytes(stmt->get(), 0));
}

// Closes the connection on every early return of the opening.
struct Closer {
  void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// ---------------------------------------------------------------------------------------------
// Values

bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
uint8_t hex_value(unsigned char c) {
  return c <= '9' ? c - '0' : c <= 'F' ? c - 'A' + 10 : c - 'a' + 10;
}
bool is_char_boundary(const std::string& s, size_t p) {
  return p == 0 || p >= s.size() || (static_cast<unsigned char>(s[p]) & 0xC0) != 0x80;
}

std::vector<SqlValue> convert_params(const json& params) {
  std::vector<SqlValue> out;
  out.reserve(params.size());
  for (const auto& v : params) out.push_back(json_to_sql_value(v));
  return out;
}

int bind_value(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  struct Binder {
    sqlite3_stmt* s;
    int k;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(s, k); }
    int operator()(int64_t v) const { return sqlite3_bind_int64(s, k, v); }
    int operator()(double v) const { return sqlite3_bind_double(s, k, v); }
    int operator()(const std::string& v) const {
      // By length, so U+0000 inside the text survives.
      return sqlite3_bind_text64(s, k, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Blob& v) const {
      // A null data pointer would bind NULL; an empty BLOB stays a BLOB.
      if (v.empty()) return sqlite3_bind_zeroblob(s, k, 0);
      return sqlite3_bind_blob64(s, k, v.data(), v.size(), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{stmt, index}, value);
}

// Binds value k to parameter k; the counts must match exactly. When there are too many values
// the count reported is the first one past the statement's parameters.
Status bind_params(sqlite3* conn, sqlite3_stmt* stmt, const std::vector<SqlValue>& values) {
  const size_t needed = static_cast<size_t>(sqlite3_bind_parameter_count(stmt));
  size_t reached = 0;
  for (const auto& value : values) {
    ++reached;
    if (reached > needed) break;
    if (bind_value(stmt, static_cast<int>(reached), value) != SQLITE_OK)
      return err(sqlite3_errmsg(conn));
  }
  if (reached != needed)
    return err("Wrong number of parameters passed to query. Got " + std::to_string(reached) +
               ", needed " + std::to_string(needed));
  return ok_status();
}

// A reply past this size is large: it is given at once the room the last large one took, up to
// the bound (beyond it the doubling costs little beside the reply's own size).
constexpr size_t kLargeReply = 64 * 1024;
constexpr size_t kLargeReplyRoomMost = 32 * 1024 * 1024;

// The reply's text as it is written: room is made once per cell for the most the cell can take,
// and the cell is then written through a pointer, not a character at a time through the string.
// A large reply starts with the room the last one took, so it is not copied from one doubling to
// the next into fresh pages, each of which costs the kernel a fault; for a listing of thousands
// of rows those were a few milliseconds.
struct ReplyText {
  size_t& large_room;
  std::string buf;
  size_t len = 0;

  // Called for every cell: the common case, room already there, stays inline.
  char* room(size_t n) {
    if (len + n > buf.size()) [[unlikely]]
      grow(len + n);
    return buf.data() + len;
  }
  [[gnu::noinline]] void grow(size_t need) {
    if (need > kLargeReply && buf.capacity() < large_room) buf.reserve(large_room);
    const size_t doubled = std::max(2 * buf.size(), need + 4096);
    buf.resize(need <= buf.capacity() ? std::min(doubled, buf.capacity()) : doubled);
  }
  void put(char c) { *room(1) = c, ++len; }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len += s.size();
  }
  std::string take() && {
    if (len > kLargeReply) large_room = std::min(len + len / 8, kLargeReplyRoomMost);
    buf.resize(len);
    return std::move(buf);
  }
};

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Whether one of eight bytes needs more than a copy: a control character, '"', '\\' or a byte
// beyond ASCII (which must be checked as UTF-8).
constexpr bool needs_care(uint64_t w) {
  auto zero_byte = [](uint64_t x) { return (x - kEveryByte) & ~x & kHighBits; };
  return ((w - 0x20 * kEveryByte) & ~w & kHighBits) | zero_byte(w ^ ('"' * kEveryByte)) |
         zero_byte(w ^ ('\\' * kEveryByte)) | (w & kHighBits);
}

// A TEXT cell's bytes as a JSON string, escaped as the reply's serialisation escapes them: the
// two-letter forms, other control characters as \u00xx, everything else as it is. False when the
// bytes are not UTF-8. Plain ASCII goes eight bytes at a time: most texts are paths and names.
bool append_json_string(ReplyText& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const char* p = s.data();
  const size_t n = s.size();
  char* o = out.room(n + 2);  // as it is, between quotes; an escape makes more room
  *o++ = '"';
  bool checked = false;
  for (size_t i = 0; i < n;) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (!needs_care(word)) {
        std::memcpy(o, &word, 8);
        o += 8;
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(p[i++]);
    if (c >= 0x80) {
      // Everything before is ASCII, so the rest decides whether the whole is UTF-8.
      if (!checked && !utf8::is_valid(s.substr(i - 1))) return false;
      checked = true;
      *o++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      *o++ = static_cast<char>(c);
      continue;
    }
    // An escape takes up to six bytes for one: room for it, the rest as it is and the quote.
    out.len = static_cast<size_t>(o - out.buf.data());
    o = out.room(6 + (n - i) + 1);
    *o++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *o++ = static_cast<char>(c);
        break;
      case '\b':
        *o++ = 'b';
        break;
      case '\f':
        *o++ = 'f';
        break;
      case '\n':
        *o++ = 'n';
        break;
      case '\r':
        *o++ = 'r';
        break;
      case '\t':
        *o++ = 't';
        break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kDigits[c >> 4];
        *o++ = kDigits[c & 0xF];
    }
  }
  *o++ = '"';
  out.len = static_cast<size_t>(o - out.buf.data());
  return true;
}

// One result cell by its own storage class, appended as the JSON text the reply's serialisation
// would give it; false with `error` set when the cell cannot be given. Read through the cell's
// value: one call into the statement per cell instead of one per property (the value is not
// mutex-protected, which is moot: the connection is opened without mutexes and used by one
// thread at a time).
bool append_cell(sqlite3_stmt* stmt, int i, ReplyText& out, std::string& error) {
  sqlite3_value* v = sqlite3_column_value(stmt, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: {
      char* at = out.room(24);
      out.len += static_cast<size_t>(
          std::to_chars(at, at + 24, static_cast<int64_t>(sqlite3_value_int64(v))).ptr - at);
      return true;
    }
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(v);
      if (!std::isfinite(d)) {
        out.put("null");
        return true;
      }
      // The JSON library's own shortest round-trip form, so the digits are the ones its
      // serialisation writes.
      char* at = out.room(64);
      out.len += static_cast<size_t>(nlohmann::detail::to_chars(at, at + 64, d) - at);
      return true;
    }
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
      if (!p) {
        error = "out of memory";
        return false;
      }
      if (!append_json_string(out, std::string_view(p, n))) {
        error = "invalid UTF-8 in the TEXT value of column " + std::to_string(i);
        return false;
      }
      return true;
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const uint8_t*>(sqlite3_value_blob(v));
      size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
      if (n == 0) {
        out.put("\"\"");
        return true;
      }
      if (!p) {
        error = "out of memory";
        return false;
      }
      static constexpr char kDigits[] = "0123456789abcdef";
      char* hex = out.room(2 * n + 2);
      *hex++ = '"';
      for (size_t b = 0; b < n; ++b) {
        *hex++ = kDigits[p[b] >> 4];
        *hex++ = kDigits[p[b] & 0xF];
      }
      *hex = '"';
      out.len += 2 * n + 2;
      return true;
    }
    default:
      out.put("null");
      return true;
  }
}

CmdResult params_not_array(const char* prefix) {
  return err(std::string(prefix) + "params must be an array");
}

}  // namespace

// -----------------------------------------------------------------------------------------------

Stmt take_cached(StatementCache& cache, const std::string& sql) {
  auto it = cache.index.find(sql);
  if (it == cache.index.end()) return Stmt();
  Stmt stmt = std::move(it->second->stmt);
  auto entry = it->second;
  cache.index.erase(it);
  cache.entries.erase(entry);
  return stmt;
}

void put_cached(StatementCache& cache, std::string sql, Stmt stmt) {
  if (!stmt || cache.index.count(sql)) return;
  cache.entries.push_front(StatementCache::Entry{std::move(sql), std::move(stmt)});
  cache.index.emplace(cache.entries.front().sql, cache.entries.begin());
  while (cache.entries.size() > StatementCache::kCapacity) {
    cache.index.erase(cache.entries.back().sql);
    cache.entries.pop_back();
  }
}

void clear_cache(StatementCache& cache) {
  cache.index.clear();
  cache.entries.clear();
}

CacheUse cache_use(std::string_view sql) {
  const std::string word = leading_keyword(sql);
  if (is_one_of(word, {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH", "REPLACE"}))
    return CacheUse::keep;
  if (is_one_of(word, {"BEGIN", "COMMIT", "END", "SAVEPOINT", "RELEASE"})) return CacheUse::leave;
  return CacheUse::clear;
}

Blob hex_to_bytes(const std::string& s) {
  Blob out;
  out.reserve(s.size() / 2);
  for (size_t p = 0; p < s.size(); p += 2) {
    if (p + 2 > s.size() || !is_char_boundary(s, p) || !is_char_boundary(s, p + 2)) continue;
    auto hi = static_cast<unsigned char>(s[p]);
    auto lo = static_cast<unsigned char>(s[p + 1]);
    out.push_back(is_hex_digit(hi) && is_hex_digit(lo) ? (hex_value(hi) << 4) | hex_value(lo) : 0);
  }
  return out;
}

SqlValue json_to_sql_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return nullptr;
    case json::value_t::boolean:
      return int64_t(v.get<bool>() ? 1 : 0);
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case json::value_t::number_integer:
      return v.get<int64_t>();
    case json::value_t::number_float:
      return v.get<double>();
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::object: {
      auto hex = v.find("__hex");
      if (hex != v.end() && hex->is_string())
        return hex_to_bytes(hex->get_ref<const std::string&>());
      break;
    }
    default:
      break;
  }
  // Any other object or array: its compact JSON (members in key order, as the reader keeps them).
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

void configure_engine() {
  // Refused once the engine is initialised, which leaves it as it was; so it comes first, as
  // registering the extension initialises the engine. A failed registration shows when a
  // connection opens ("sqlite-vec not available").
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)vec::register_auto_extension();
}

// A connection with what every connection to the library shares: extended result codes, the
// busy timeout, no extension loading, the defensive setting (no writable schema, no direct
// writes to shadow tables), the authorizer and the functions.
Result<Connection> open_connection(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos)
    return err("Failed to open database: the path contains a NUL character");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    return err("Failed to open database: " +
               std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(conn.get(), 1);
  sqlite3_busy_timeout(conn.get(), kBusyTimeoutMs);
  sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK)
    return err("Failed to open database: " + std::string(sqlite3_errmsg(conn.get())));
  sqlite3_set_authorizer(conn.get(), refuse_attach, nullptr);
  rc = sqlite3_create_function_v2(conn.get(), "hamming_distance", 2,
                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                  hamming_distance, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    return err("Failed to register functions: " + std::string(sqlite3_errmsg(conn.get())));
  return conn;
}

std::optional<std::string> library_access_fault(const std::string& path) {
  namespace fs = std::filesystem;
  auto fault = [](const std::string& what, const std::string& where) {
    if (errno == EROFS) return what + " is on a read-only file system: " + where;
    return what + " is read-only: " + where;
  };
  std::error_code ec;
  const fs::path file(path);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (fs::exists(file, ec)) {
    if (::access(path.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM))
      return "the library file may not be read: " + path;
    if (::access(path.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
      return fault("the library file", path);
  }
  // The write-ahead log and its index are made beside the file.
  if (fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS))
    return fault("the library's folder", folder.string());
  return std::nullopt;
}

Result<sqlite3*> open_library(const std::string& path) {
  auto opened = open_connection(path, kOpenFlags);
  if (!opened) {
    if (auto fault = library_access_fault(path)) return err("Failed to open database: " + *fault);
    return std::move(opened).take_error();
  }
  Connection conn = std::move(*opened);
  // The engine opens a file it may not write read-only, and the first write (a probe) would
  // then fail with a cause that names neither the file nor the permission.
  if (auto fault = library_access_fault(path)) return err("Failed to open database: " + *fault);
  if (sqlite3_db_readonly(conn.get(), "main") == 1)
    return err("Failed to open database: the library file is read-only: " + path);

  // WAL with NORMAL sync: each statement commits without a full flush to the drive, which would
  // cost a millisecond or more per row during a folder sync; a power loss may drop the last
  // commits (the next rescan restores them) but never corrupts the file.
  // The engine checkpoints once the log holds 10,000 pages (about 40 MB) instead of 1,000: the
  // checkpoint flushes the log and the file, and a row with its index entries fills about ten
  // pages, so at the default a folder sync stalled on a flush every hundred rows, more than
  // doubling its statements' time. A power loss still drops only commits made since the last
  // flush (during a sync a second or two of rows) and never corrupts the file.
  // The file is read through a memory map: a similar-photo search scans every vector, and
  // reading them page by page through the page cache would cost a system call per page.
  if (Status s = run_batch(conn.get(),
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                           "PRAGMA wal_autocheckpoint=10000; PRAGMA foreign_keys=ON; "
                           "PRAGMA mmap_size=2147418112;");
      !s)
    return err("Failed to set pragmas: " + s.error());
  if (Status s = run_batch(conn.get(),
                           "CREATE VIRTUAL TABLE IF NOT EXISTS _fts5_check USING fts5(x); "
                           "DROP TABLE _fts5_check;");
      !s)
    return err("FTS5 not available: " + s.error());
  auto version = probe_vec_version(conn.get());
  if (!version) return err("sqlite-vec not available: " + version.error());

  log::info(kLog, "SQLite opened: " + path + " (FTS5 + sqlite-vec " + *version + ")");
  return conn.release();
}

Result<sqlite3*> open_reader(const std::string& path) {
  auto opened = open_connection(path, kReaderOpenFlags);
  if (!opened) return std::move(opened).take_error();
  Connection conn = std::move(*opened);
  if (Status s = run_batch(conn.get(), "PRAGMA query_only=ON; PRAGMA mmap_size=2147418112;"); !s)
    return err("Failed to set pragmas: " + s.error());
  if (auto version = probe_vec_version(conn.get()); !version)
    return err("sqlite-vec not available: " + version.error());
  return conn.release();
}

bool may_read_apart(std::string_view sql) {
  const std::string word = leading_keyword(sql);
  if (word != "SELECT" && word != "WITH") return false;
  std::string lower(sql);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("changes") == std::string::npos &&
         lower.find("last_insert_rowid") == std::string::npos;
}

CmdResult with_connection(DbState& state, const std::function<CmdResult(sqlite3*)>& fn) {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return err(std::string("Lock error: ") + kPoisoned);
  // Noted after every command, whatever it ran (BEGIN, a batch, a failed COMMIT).
  struct NoteTransaction {
    DbState& state;
    ~NoteTransaction() {
      state.in_transaction.store(state.conn && !sqlite3_get_autocommit(state.conn),
                                 std::memory_order_release);
    }
  } note{state};
  try {
    return fn(state.conn);
  } catch (...) {
    state.poisoned = true;
    log::error(kLog, "a database command failed while holding the lock; it is now poisoned");
    throw;
  }
}

// One run of a compiled SELECT: its rows, or the error. `failed_at_start` says that the first
// step failed, before any row was read.
CmdResult select_rows(sqlite3* conn, sqlite3_stmt* st, const std::vector<SqlValue>& values,
                      size_t& large_room, bool& failed_at_start) {
  failed_at_start = false;
  if (Status b = bind_params(conn, st, values); !b) return err("Query error: " + b.error());

  // Written as the reply's JSON text straight from the statement: no tree of cells, and no
  // second serialisation.
  ReplyText text{large_room};
  text.put('[');
  bool any = false;
  std::string cell_error;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // Read after the step: a kept statement that the engine compiled again for a schema another
    // process changed has the columns of the new compile.
    const int columns = sqlite3_column_count(st);
    if (any) text.put(',');
    any = true;
    text.put('[');
    for (int i = 0; i < columns; ++i) {
      if (i > 0) text.put(',');
      if (!append_cell(st, i, text, cell_error)) return err("Row error: " + cell_error);
    }
    text.put(']');
  }
  if (rc != SQLITE_DONE) {
    failed_at_start = !any;
    return err("Row error: " + std::string(sqlite3_errmsg(conn)));
  }
  text.put(']');
  return CmdResult::from_text(std::move(text).take());
}

namespace {

// A SELECT on one connection, through its statement cache. With `only_reads`, a statement that
// does not compile there (it names the writer's temporary tables, or is simply wrong) or whose
// compile says it writes is not run: `elsewhere` is set and the caller runs it on the writer,
// whose answer, error texts included, is the one every listing had before.
CmdResult select_on(sqlite3* conn, StatementCache& statements, size_t& large_room,
                    const std::string& sql, const json& params, bool only_reads, bool& elsewhere) {
  elsewhere = false;
  if (!params.is_array()) return params_not_array("Query error: ");
  auto values = convert_params(params);
  Lease lease(statements, sql);
  auto stmt = lease.open(conn);
  if (only_reads && (!stmt || !*stmt || !sqlite3_stmt_readonly(*stmt))) {
    elsewhere = true;
    return json(nullptr);
  }
  if (!stmt) return err("Prepare error: " + stmt.error());
  if (!*stmt) return err(std::string("Prepare error: ") + kNoStatement);
  bool failed_at_start = false;
  CmdResult result = select_rows(conn, *stmt, values, large_room, failed_at_start);
  if (result.ok() || !failed_at_start || !lease.reused()) return result;
  // A kept statement that fails at once is run again from a fresh compile: reading twice
  // changes nothing, and the answer is the one a first compile gives.
  sqlite3_reset(*stmt);
  stmt = lease.recompile(conn);
  if (!stmt) return err("Prepare error: " + stmt.error());
  if (!*stmt) return err(std::string("Prepare error: ") + kNoStatement);
  return select_rows(conn, *stmt, values, large_room, failed_at_start);
}

}  // namespace

CmdResult db_select(DbState& state, const std::string& sql, const json& params) {
  DbState::Reader& reader = state.reader;
  // Inside a transaction the page began, a listing sees that transaction's rows: the writer's.
  if (reader.conn && may_read_apart(sql) && !state.in_transaction.load(std::memory_order_acquire)) {
    std::lock_guard lock(reader.mutex);
    if (reader.poisoned || state.poisoned) return err(std::string("Lock error: ") + kPoisoned);
    bool elsewhere = false;
    try {
      CmdResult result = select_on(reader.conn, reader.statements, reader.large_reply_room, sql,
                                   params, true, elsewhere);
      if (!elsewhere) return result;
    } catch (...) {
      reader.poisoned = true;
      log::error(kLog, "a database command failed while holding the lock; it is now poisoned");
      throw;
    }
  }
  return with_connection(state, [&](sqlite3* conn) -> CmdResult {
    bool elsewhere = false;
    return select_on(conn, state.statements, state.large_reply_room, sql, params, false, elsewhere);
  });
}

CmdResult db_execute(DbState& state, const std::string& sql, const json& params) {
  return with_connection(state, [&](sqlite3* conn) -> CmdResult {
    if (!params.is_array()) return params_not_array("Execute error: ");
    auto values = convert_params(params);
    Lease lease(state.statements, sql);
    auto stmt = lease.open(conn);
    if (!stmt) return err("Execute error: " + stmt.error());
    if (!*stmt) return err(std::string("Execute error: ") + kNoStatement);
    sqlite3_stmt* st = *stmt;
    if (Status b = bind_params(conn, st, values); !b) return err("Execute error: " + b.error());

    int rc = sqlite3_step(st);
    std::string step_error = rc == SQLITE_ROW || rc == SQLITE_DONE ? "" : sqlite3_errmsg(conn);
    int reset_rc = sqlite3_reset(st);
    if (rc == SQLITE_ROW) return err(std::string("Execute error: ") + kReturnedRows);
    if (rc != SQLITE_DONE) return err("Execute error: " + step_error);
    if (reset_rc != SQLITE_OK) return err("Execute error: " + std::string(sqlite3_errmsg(conn)));
    return json(static_cast<int64_t>(sqlite3_changes64(conn)));
  });
}

CmdResult db_execute_batch(DbState& state, const std::string& sql) {
  return with_connection(state, [&](sqlite3* conn) -> CmdResult {
    // A batch may change the schema (the migrations do).
    clear_cache(state.statements);
    if (Status s = run_batch(conn, sql); !s) {
      log::debug(kLog, "batch failed: " + s.error());
      return err("Batch execute error: " + s.error());
    }
    return json(nullptr);
  });
}

}  // namespace korvo::db
