// The library database: opening, the three SQL commands and their value mapping, and
// hamming_distance, run on real SQLite with sqlite-vec, directly and through korvo-ipc.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/db.h"
#include "test_support.h"

namespace {

using korvo::db::DbState;
using nlohmann::json;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison against the expected content fails instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The stream's destructor flushes and closes it, so the content
// is on disk before the caller goes on, for example to a child process that reads it.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// A library opened the way the setup hook opens it, closed at the end of the test.
class Library {
 public:
  // Opens the writing connection first, since that step creates the file and turns WAL on, and
  // then the reading one that listings use. Either failure throws with the library's own error
  // text, which ends the test with that text.
  explicit Library(const fs::path& path) {
    auto conn = korvo::db::open_library(path.string());
    if (!conn) throw std::runtime_error(conn.error());
    state.conn = *conn;
    auto reader = korvo::db::open_reader(path.string());
    if (!reader) throw std::runtime_error(reader.error());
    state.reader.conn = *reader;
  }
  // The body runs before the members are destroyed, so statements kept in the two caches may still
  // be open here. sqlite3_close_v2 accepts that and frees a connection once its last statement is
  // finalised, where sqlite3_close would refuse with SQLITE_BUSY.
  ~Library() {
    sqlite3_close_v2(state.reader.conn);
    sqlite3_close_v2(state.conn);
  }
  // A copy would close the same two connections a second time.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Goes through db_select and parses the reply's text back, so the result is an array of rows,
  // each an array of cells. It throws on failure, so callers expecting success need no check of
  // their own; tests of a failure call korvo::db directly to see the error.
  json select(const std::string& sql, const json& params = json::array()) {
    auto r = korvo::db::db_select(state, sql, params);
    if (!r) throw std::runtime_error(r.error());
    return json::parse(korvo::test::value_text(r));
  }
  // Like select, for callers that expect success: a failure throws the command's error text, and
  // the null answer is dropped.
  void batch(const std::string& sql) {
    auto r = korvo::db::db_execute_batch(state, sql);
    if (!r) throw std::runtime_error(r.error());
  }

  // Public because tests hand it to the commands themselves and look into its statement caches and
  // the reader's lock.
  DbState state;
};

// Many expectations build on this single row. The UNIQUE on x is what makes a second 1 fail, and
// the columns declare no type, so a stored value keeps the storage class it was bound with.
constexpr const char* kFixtureSchema =
    "CREATE TABLE t(x UNIQUE, y); INSERT INTO t VALUES (1, 'one');";

class DbTest : public ::testing::Test {
 protected:
  // Runs before each test, so each one starts from a new folder and exactly the fixture's row.
  void SetUp() override {
    lib = std::make_unique<Library>(dir.path() / "korvo.db");
    lib->batch(kFixtureSchema);
  }

  // Declared before lib and so destroyed after it: the connections close before their folder is
  // removed.
  korvo::test::TempDir dir;
  std::unique_ptr<Library> lib;
};

// ---- Case tables, shared by the direct tests and the korvo-ipc test ----------------------------

// A parameter bound to "SELECT ?1, typeof(?1)": what comes back and as which storage class.
struct ParamCase {
  const char* name;
  json param;
  // The expected first cell. It is compared as written JSON, which is why integers and reals are
  // given as different JSON number types.
  json value;
  // The storage class as SQLite's typeof names it.
  const char* type;
};

// The edges are these. An unsigned value stays an integer up to 2^63 - 1 and becomes a real from
// 2^63 on. An object whose "__hex" is a string binds a BLOB, read two bytes at a time: "abc" gives
// ab, and a pair with a non-digit gives 00, so the nine characters "+a-1 f0x1" give four zero
// bytes and drop the last. The two bytes of an accented letter fill one pair and give 00. A
// three-byte character straddles two pairs and the whole BLOB comes out empty. Other objects and
// arrays bind as compact JSON text.
std::vector<ParamCase> param_cases() {
  return {
      {"true", true, 1, "integer"},
      {"false", false, 0, "integer"},
      {"null", nullptr, nullptr, "null"},
      {"unsigned", 5, 5, "integer"},
      {"negative", -5, -5, "integer"},
      {"double", 1.5, 1.5, "real"},
      {"largest_int64", json(uint64_t(9223372036854775807ULL)),
       json(int64_t(9223372036854775807LL)), "integer"},
      {"two_to_63_is_real", json(uint64_t(9223372036854775808ULL)), json(9223372036854775808.0),
       "real"},
      {"max_uint64_is_real", json(uint64_t(18446744073709551615ULL)), json(18446744073709551616.0),
       "real"},
      // Written with the digits the JSON library's own serialisation gives.
      {"tenth", 0.1, 0.1, "real"},
      {"large_real", 1e300, 1e300, "real"},
      {"small_real", -2.5e-7, -2.5e-7, "real"},
      {"smallest_subnormal", 5e-324, 5e-324, "real"},
      {"negative_zero", -0.0, -0.0, "real"},
      {"real_of_16_digits", 1e15, 1e15, "real"},
      {"real_of_17_digits", 1e16, 1e16, "real"},
      {"largest_real", 1.7976931348623157e308, 1.7976931348623157e308, "real"},
      {"letter", "a", "a", "text"},
      {"text_with_nul", json(std::string("a\0b", 3)), json(std::string("a\0b", 3)), "text"},
      {"text_with_escapes", "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f",
       "text"},
      {"text_beyond_ascii", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf", "text"},
      // Runs of plain ASCII longer than eight bytes around escapes and wider characters.
      {"long_text_mixed", "/photos/2024/holiday\"\\/caf\xc3\xa9 terrace\n\x01 and more plain text",
       "/photos/2024/holiday\"\\/caf\xc3\xa9 terrace\n\x01 and more plain text", "text"},
      {"hex_mixed_case", {{"__hex", "0aFF"}}, "0aff", "blob"},
      {"hex_empty_is_empty_blob", {{"__hex", ""}}, "", "blob"},
      {"hex_odd_drops_last", {{"__hex", "abc"}}, "ab", "blob"},
      {"hex_non_digits_are_zero", {{"__hex", "zz10"}}, "0010", "blob"},
      {"hex_sign_is_not_a_digit", {{"__hex", "+a-1 f0x1"}}, "00000000", "blob"},
      {"hex_two_byte_char_is_zero",
       {{"__hex",
         "\xc3\xa9"
         "ff"}},
       "00ff",
       "blob"},
      {"hex_three_byte_char_yields_nothing",
       {{"__hex",
         "\xe2\x82\xac"
         "0f"}},
       "",
       "blob"},
      {"hex_other_members_ignored", {{"__hex", "01"}, {"z", 1}}, "01", "blob"},
      {"hex_not_a_string_is_json_text", {{"__hex", 5}}, "{\"__hex\":5}", "text"},
      {"object_is_sorted_compact_text", {{"b", 1}, {"a", {1, 2}}}, "{\"a\":[1,2],\"b\":1}", "text"},
      {"empty_object", json::object(), "{}", "text"},
      {"array", {1, "x", nullptr}, "[1,\"x\",null]", "text"},
  };
}

// A result cell, compared as written JSON so an integer never passes for a double.
struct CellCase {
  const char* sql;
  // Exact text, not a parsed value: the JSON library holds 2 and 2.0 equal, so only the written
  // form tells them apart.
  const char* json_text;
};

// A BLOB is answered as lower-case hex, while SQL's own hex() gives text that passes through in
// upper case. 9e999 overflows to infinity, which JSON cannot write, so both signs come back as
// null. A NUL inside text is written as an escape and does not end the string.
std::vector<CellCase> cell_cases() {
  return {
      {"SELECT X'00ab'", "\"00ab\""},
      {"SELECT hex(X'00ab')", "\"00AB\""},
      {"SELECT X''", "\"\""},
      {"SELECT zeroblob(0)", "\"\""},
      {"SELECT NULL", "null"},
      {"SELECT 9223372036854775807", "9223372036854775807"},
      {"SELECT -7", "-7"},
      {"SELECT CAST(2 AS REAL)", "2.0"},
      {"SELECT 9e999", "null"},
      {"SELECT -9e999", "null"},
      {"SELECT 'h' || char(0) || 'i'", "\"h\\u0000i\""},
      {"SELECT 'caf\xc3\xa9'", "\"caf\xc3\xa9\""},
  };
}

// Selects the command a case goes through, and with it the prefix of the error: a select tells
// preparing, parameter count and row failures apart, while the other two have one prefix each.
enum class Cmd { Select, Execute, Batch };

struct ErrorCase {
  Cmd cmd;
  std::string sql;
  // Left null for a batch, which takes no parameters.
  json params;
  std::string error;
};

// The needed count is the highest parameter number, so "SELECT ?3" needs three although one is
// written. The offset of a batch error counts from the failing statement's text with its leading
// blank: in " CREATE TABLEE b(x)" the bad word starts at 8. The last case has 39 bytes, two
// statements of 19 around a NUL, and the length is given because the literal would otherwise end
// at that NUL. Only one case leaves a trace in the database: table a, created before the batch
// fails at its second statement.
std::vector<ErrorCase> error_cases() {
  const std::string wrong = "Wrong number of parameters passed to query. Got ";
  return {
      {Cmd::Select, "SELECT ?, ?", {1, 2, 3}, "Query error: " + wrong + "3, needed 2"},
      {Cmd::Select, "SELECT ?, ?", {1}, "Query error: " + wrong + "1, needed 2"},
      {Cmd::Select, "SELECT 1", {1}, "Query error: " + wrong + "1, needed 0"},
      {Cmd::Select, "SELECT ?3", {1, 2, 3, 4}, "Query error: " + wrong + "4, needed 3"},
      {Cmd::Execute, "UPDATE t SET y = ?", json::array(),
       "Execute error: " + wrong + "0, needed 1"},
      {Cmd::Select, "SELEC 1", json::array(),
       "Prepare error: near \"SELEC\": syntax error in SELEC 1 at offset 0"},
      {Cmd::Execute, "SELECT 1 FROM", json::array(), "Execute error: incomplete input"},
      {Cmd::Select, "SELECT nofunc(1)", json::array(),
       "Prepare error: no such function: nofunc in SELECT nofunc(1) at offset 7"},
      {Cmd::Select, "SELECT * FROM missing", json::array(),
       "Prepare error: no such table: missing"},
      {Cmd::Execute, "SELECT 1", json::array(),
       "Execute error: Execute returned results - did you mean to call query?"},
      {Cmd::Execute, "INSERT INTO t VALUES (1, 'again')", json::array(),
       "Execute error: UNIQUE constraint failed: t.x"},
      {Cmd::Select, "SELECT hamming_distance(NULL, X'00')", json::array(),
       "Row error: Invalid type"},
      {Cmd::Select, "SELECT 1 UNION ALL SELECT CAST(X'ff' AS TEXT)", json::array(),
       "Row error: invalid UTF-8 in the TEXT value of column 0"},
      // A bad byte after a long ASCII run, and after a character that is good.
      {Cmd::Select, "SELECT 'abcdefghijklmnop' || CAST(X'ff' AS TEXT)", json::array(),
       "Row error: invalid UTF-8 in the TEXT value of column 0"},
      {Cmd::Select, "SELECT 1, 'caf\xc3\xa9 abcdefgh' || CAST(X'c3' AS TEXT)", json::array(),
       "Row error: invalid UTF-8 in the TEXT value of column 1"},
      // Text without a statement never reaches the engine's step.
      {Cmd::Select, "", json::array(), "Prepare error: the SQL text holds no statement"},
      {Cmd::Select, "  -- nothing", json::array(),
       "Prepare error: the SQL text holds no statement"},
      {Cmd::Execute, " ", json::array(), "Execute error: the SQL text holds no statement"},
      // The page must not reach other files: no ATTACH, DETACH or extension loading.
      {Cmd::Execute, "ATTACH 'elsewhere.db' AS e", json::array(), "Execute error: not authorized"},
      {Cmd::Batch, "DETACH main", json(), "Batch execute error: not authorized"},
      {Cmd::Select, "SELECT load_extension('libm.so.6')", json::array(),
       "Row error: not authorized"},
      {Cmd::Batch, "CREATE TABLE a(x); CREATE TABLEE b(x); CREATE TABLE c(x);", json(),
       "Batch execute error: near \"TABLEE\": syntax error in  CREATE TABLEE b(x); CREATE TABLE "
       "c(x); at offset 8"},
      {Cmd::Batch, std::string("CREATE TABLE n1(x);\0CREATE TABLE n2(x);", 39), json(),
       "Batch execute error: the SQL text contains a NUL character"},
  };
}

// Sends a case to its command. The result is returned unexamined, so the caller can check failure
// and text.
korvo::CmdResult run(DbState& state, const ErrorCase& c) {
  switch (c.cmd) {
    case Cmd::Select:
      return korvo::db::db_select(state, c.sql, c.params);
    case Cmd::Execute:
      return korvo::db::db_execute(state, c.sql, c.params);
    case Cmd::Batch:
      return korvo::db::db_execute_batch(state, c.sql);
  }
  // Each of the three commands has returned by now; this gives the path after the switch a value.
  return korvo::err("unreachable");
}

struct HammingCase {
  // Both operands are SQL literals, pasted into the statement text, so a case can also pass NULL,
  // a number or quoted text.
  const char* a;
  const char* b;
  json expected;  // a number, or the error text
};

// Bits are counted over the common length only. X'00ff' against X'0f' compares 00 with 0f and
// gives 4, the second byte having no partner; an empty BLOB has no common bytes and gives 0. Five
// bytes that differ throughout give 40, so the count is not held to one byte. An operand that is
// not a BLOB is an error on either side, NULL included, instead of a NULL result.
std::vector<HammingCase> hamming_cases() {
  return {
      {"X'00ff'", "X'0f'", 4},  // only the first byte pair counts
      {"X''", "X'ff'", 0},
      {"X'ff'", "X''", 0},
      {"X'ff'", "X'00'", 8},
      {"X'ffffffffff'", "X'0000000000'", 40},
      {"X'a5c3'", "X'a5c3'", 0},
      {"NULL", "X'00'", "Row error: Invalid type"},
      {"X'00'", "NULL", "Row error: Invalid type"},
      {"X'00'", "'00'", "Row error: Invalid type"},
      {"1", "X'00'", "Row error: Invalid type"},
      {"X'00'", "1.5", "Row error: Invalid type"},
  };
}

// ---- Opening ------------------------------------------------------------------------------------

TEST(DbOpen, CreatesAWalDatabaseWithNormalSyncForeignKeysAndNoProbeTable) {
  korvo::test::TempDir dir;
  fs::path path = dir.path() / "korvo.db";
  // Makes sure that opening is what creates the file.
  ASSERT_FALSE(fs::exists(path));
  Library lib(path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(lib.select("PRAGMA journal_mode"), json::parse(R"([["wal"]])"));
  EXPECT_EQ(lib.select("PRAGMA synchronous"), json::parse("[[1]]"));  // NORMAL
  EXPECT_EQ(lib.select("PRAGMA wal_autocheckpoint"), json::parse("[[10000]]"));
  EXPECT_EQ(lib.select("PRAGMA foreign_keys"), json::parse("[[1]]"));
  // The closing % also catches the helper tables FTS5 creates beside a virtual table, whose names
  // start with the table's own.
  EXPECT_EQ(lib.select("SELECT count(*) FROM sqlite_master WHERE name LIKE '_fts5_check%'"),
            json::parse("[[0]]"));
  EXPECT_EQ(lib.select("SELECT vec_version()"), json::parse(R"([["v0.1.6"]])"));
  // Starts at a value SQLite does not report, so a call that wrote nothing would fail the check
  // below.
  int load_extension = -1;
  // An argument of -1 leaves the setting alone and only reports it through the last argument.
  sqlite3_db_config(lib.state.conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &load_extension);
  EXPECT_EQ(load_extension, 0);
  // The engine was configured before its first connection: it counts no allocations.
  EXPECT_EQ(sqlite3_memory_used(), 0);

  // WAL is stored in the file: a later plain connection sees it too.
  sqlite3* other = nullptr;
  // Opened without the library's code, so none of its settings apply here and the mode read below
  // can only come from the file.
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The text belongs to the statement and is gone once it is finalised, so it is compared first.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(other);
}

TEST(DbOpen, ReusesAndDropsAStrayProbeTable) {
  korvo::test::TempDir dir;
  fs::path path = dir.path() / "korvo.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // Leaves the state of a start that ended between creating the probe table and dropping it. The
  // second table, with its row, is there to show that the clean-up takes nothing else.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE keep(v); INSERT INTO keep VALUES (42);"
                         "CREATE VIRTUAL TABLE _fts5_check USING fts5(x);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  // Opening must succeed although the probe's name is already taken.
  Library lib(path);
  EXPECT_EQ(lib.select("SELECT name FROM sqlite_master WHERE name LIKE '_fts5_check%'"),
            json::array());
  EXPECT_EQ(lib.select("SELECT v FROM keep"), json::parse("[[42]]"));
}

TEST(DbOpen, FailuresNameTheStepAndTheCause) {
  korvo::test::TempDir dir;
  fs::path junk = dir.path() / "junk.db";
  write_file(junk, std::string(4096, 'k'));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {junk.string(), "Failed to set pragmas: file is not a database"},
      {(dir.path() / "missing" / "korvo.db").string(),
       "Failed to open database: unable to open database file"},
      {std::string("/tmp/korvo\0.db", 14),
       "Failed to open database: the path contains a NUL character"},
  };
  // The path is printed with a failure because the three cases share the same two checks.
  for (const auto& c : cases) {
    auto conn = korvo::db::open_library(c.path);
    ASSERT_FALSE(conn.ok()) << c.path;
    EXPECT_EQ(conn.error(), c.error);
  }
  // A failed opening leaves the file it found untouched.
  EXPECT_EQ(read_file(junk), std::string(4096, 'k'));
}

TEST(DbOpenDeathTest, WithoutTheVectorExtensionTheProbeFails) {
  // The threadsafe style runs the test again in a new process up to the dying statement. The reset
  // of the extension list inside it is process-wide, so it must not happen in the process that
  // runs the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  korvo::test::TempDir dir;
  std::string path = (dir.path() / "korvo.db").string();
  // The child exits with 0 only when opening failed and prints the reason, which is matched as a
  // regular expression. The two dots stand for the parentheses of vec_version(), which the
  // expression would otherwise read as a group.
  EXPECT_EXIT(
      {
        sqlite3_reset_auto_extension();
        auto conn = korvo::db::open_library(path);
        fprintf(stderr, "%s\n", conn.ok() ? "opened" : conn.error().c_str());
        std::exit(conn.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      "sqlite-vec not available: no such function: vec_version in SELECT vec_version.. at offset "
      "7");
}

// Whether a thread of this process is asleep in a timed sleep, from the system call it is in.
bool asleep(pid_t tid) {
  // Linux shows here, for one thread, the number of the system call it is blocked in as the first
  // field.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  // A running thread has a word there instead of a number, and an ended one has no file. Either
  // way the value matches neither sleep call, so the answer is false.
  long call = -1;
  in >> call;
  return call == SYS_clock_nanosleep || call == SYS_nanosleep;
}

// Another connection's write lock is waited for, not failed on at once.
TEST(DbOpen, WaitsForABusyDatabase) {
  korvo::test::TempDir dir;
  fs::path path = dir.path() / "korvo.db";
  Library lib(path);
  lib.batch("CREATE TABLE w(v)");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, not at the first write, so the lock is held
  // before the other thread starts.
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO w VALUES (1);", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // Zero means that the thread has not reported itself yet; the check below does not look for a
  // thread until this is set.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  // Written by the thread and read here only after the join, so it needs no lock of its own.
  korvo::CmdResult r = nullptr;
  std::thread write([&] {
    tid = gettid();
    r = korvo::db::db_execute(lib.state, "INSERT INTO w VALUES (2)", json::array());
    done = true;
  });
  // The lock is released once the write waits for it, asleep (nothing else in a write sleeps);
  // a write that gave up at once ends without having slept.
  // Seen once is enough: the busy handler wakes between its sleeps, so a second look may miss it.
  const auto waiting = [&] { return tid != 0 && asleep(tid); };
  bool waited = false;
  // Polls about once a millisecond, at most 10000 times, and stops as soon as the thread is seen
  // asleep or has finished. The assignment inside the condition keeps the last look for the check
  // that follows.
  for (int i = 0; i < 10000 && !done && !(waited = waiting()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must not end the test: the commit and the join below still have to run, since destroying a
  // thread that was not joined terminates the program.
  EXPECT_TRUE(waited) << "the write did not wait for the lock";
  // Gives up the write lock, which lets the waiting insert go through; both rows are expected
  // below.
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  write.join();
  sqlite3_close(other);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lib.select("SELECT v FROM w ORDER BY v"), json::parse("[[1],[2]]"));
}

// ---- Value mapping ------------------------------------------------------------------------------

TEST_F(DbTest, ParametersBindAsTheirStorageClass) {
  for (const auto& c : param_cases()) {
    // ?1 appears twice but is one parameter, so a single value is bound and both cells describe
    // the same binding.
    auto r = korvo::db::db_select(lib->state, "SELECT ?1, typeof(?1)", json::array({c.param}));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    // Both sides are compared as text. As JSON values, 1 and 1.0 would be equal and negative zero
    // would equal zero.
    json expected = json::array({json::array({c.value, c.type})});
    EXPECT_EQ(korvo::test::value_text(r), expected.dump()) << c.name;
  }
}

TEST_F(DbTest, BlobAndTextParametersAreStoredExactly) {
  // Both values hold a zero byte, which would shorten them if either were bound as a C string.
  auto r =
      korvo::db::db_execute(lib->state, "INSERT INTO t VALUES (?, ?)",
                            json::array({{{"__hex", "00ff10"}}, json(std::string("x\0y", 3))}));
  ASSERT_TRUE(r.ok()) << r.error();
  // SQLite's length() of text stops at the first NUL, so y is cast to a BLOB to count its three
  // bytes; hex shows 78 00 79.
  EXPECT_EQ(lib->select("SELECT length(x), hex(x), length(CAST(y AS BLOB)), hex(y) FROM t "
                        "WHERE typeof(x) = 'blob'"),
            json::parse(R"([[3, "00FF10", 3, "780079"]])"));
}

TEST_F(DbTest, CellsMapByTheirOwnStorageClass) {
  for (const auto& c : cell_cases()) {
    auto r = korvo::db::db_select(lib->state, c.sql, json::array());
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error();
    // The outer brackets are the reply's array of rows and the inner ones the only row.
    EXPECT_EQ(korvo::test::value_text(r), "[[" + std::string(c.json_text) + "]]") << c.sql;
  }
  // A long text of escapes: the reply grows while the cell is written, and still reads as the
  // JSON library writes it.
  std::string escapes;
  // One round is 7 bytes and is written as 14: the control character takes six, the quote and the
  // line feed two each. So 21000 bytes of text make a reply of more than 42000, well beyond the
  // length of the value itself.
  for (int i = 0; i < 3000; ++i) escapes += "a\x01\"\n/\xc3\xa9";
  auto wide = korvo::db::db_select(lib->state, "SELECT ?", json::array({escapes}));
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_EQ(korvo::test::value_text(wide), "[[" + json(escapes).dump() + "]]");
  // The declared type plays no part: one column, three storage classes.
  lib->batch("CREATE TABLE mixed(v REAL); INSERT INTO mixed VALUES (1.5), ('s'), (X'01');");
  // REAL affinity leaves text that is no number and BLOBs as they are, so three storage classes
  // really are stored in the one column.
  EXPECT_EQ(lib->select("SELECT v FROM mixed ORDER BY rowid").dump(), R"([[1.5],["s"],["01"]])");
}

TEST_F(DbTest, RowsComeBackInColumnOrder) {
  lib->batch("INSERT INTO t VALUES (2, 'two'), (3, NULL);");
  // The columns are asked for in the reverse of the table's order, so cells placed by the table's
  // layout would be swapped.
  EXPECT_EQ(lib->select("SELECT y, x FROM t WHERE x > ? ORDER BY x", json::array({1})),
            json::parse(R"([["two", 2], [null, 3]])"));
  // No match is an empty array, not null and not an error.
  EXPECT_EQ(lib->select("SELECT x FROM t WHERE x > 99"), json::array());
}

TEST_F(DbTest, LargeRepliesComeBackWholeWhateverTheOneBefore) {
  // Each reply past the first large one starts from the room that one took: smaller, larger and
  // again smaller than it.
  const std::string sql =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "SELECT i, '/photos/' || i || '/IMG_' || i || '.jpg', i * 0.5 FROM n";
  // The order of the sizes is the point of the test: sorting them would lose the smaller reply
  // after a larger one, where leftover bytes of the earlier reply could show.
  for (int rows : {20000, 5000, 60000, 100}) {
    json got = lib->select(sql, json::array({rows}));
    ASSERT_EQ(got.size(), static_cast<size_t>(rows));
    // The last row carries the row count in each cell: for 100 rows it is 100,
    // /photos/100/IMG_100.jpg and 50.0. Checking it with the first row and the size shows that
    // neither end was cut.
    std::string path = "/photos/" + std::to_string(rows) + "/IMG_" + std::to_string(rows) + ".jpg";
    EXPECT_EQ(got.back(), json::array({rows, path, rows * 0.5})) << rows;
    EXPECT_EQ(got.front(), json::array({1, "/photos/1/IMG_1.jpg", 0.5})) << rows;
  }
}

// ---- Error texts --------------------------------------------------------------------------------

TEST_F(DbTest, FailuresAnswerThePrefixAndTheCause) {
  // The cases share one connection and run in table order, so each also shows that the refusals
  // before it left the connection working.
  for (const auto& c : error_cases()) {
    auto r = run(lib->state, c);
    ASSERT_FALSE(r.ok()) << c.sql << " answered " << korvo::test::value_text(r);
    EXPECT_EQ(r.error(), c.error) << c.sql;
  }
  // Nothing of the refused statements happened, and the connection is still usable.
  EXPECT_EQ(lib->select("SELECT x, y FROM t"), json::parse(R"([[1, "one"]])"));
  // Table a was created before its batch failed, b is the failing statement and c comes after it.
  // Neither n1 nor n2 exists, because a text with a NUL is refused whole, even the statement ahead
  // of the NUL.
  EXPECT_EQ(lib->select("SELECT name FROM sqlite_master WHERE name IN ('a','b','c','n1','n2') "
                        "ORDER BY name"),
            json::parse(R"([["a"]])"));
  // Only the main database is listed: the ATTACH added nothing and the DETACH removed nothing.
  EXPECT_EQ(lib->select("PRAGMA database_list").size(), 1u);
}

// VACUUM INTO writes a full copy to a path of the caller's choice without the word ATTACH in the
// SQL, so it needs a case of its own. Its refusal carries a different text from that of ATTACH.
TEST_F(DbTest, VacuumIntoAnotherFileIsRefused) {
  fs::path copy = dir.path() / "copy.db";
  auto r = korvo::db::db_execute_batch(lib->state, "VACUUM INTO '" + copy.string() + "'");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Batch execute error: authorization denied");
  // The refusal has to come before the target is created, so not even an empty file may remain.
  EXPECT_FALSE(fs::exists(copy));
}

// ---- The three commands -------------------------------------------------------------------------

TEST_F(DbTest, SelectRunsOnlyTheFirstStatement) {
  // The text after the first statement is ignored without an error, so the DROP does not run; the
  // next line shows the table with its row.
  EXPECT_EQ(lib->select("SELECT 1; DROP TABLE t"), json::parse("[[1]]"));
  EXPECT_EQ(lib->select("SELECT count(*) FROM t"), json::parse("[[1]]"));
  // A statement without rows runs to completion and answers no rows.
  EXPECT_EQ(lib->select("INSERT INTO t VALUES (?, ?)", json::array({5, "five"})), json::array());
  // The insert sent through db_select did take effect, even though its answer was an empty array.
  EXPECT_EQ(lib->select("SELECT y FROM t WHERE x = 5"), json::parse(R"([["five"]])"));
}

// The cases build on each other. With the fixture's row and the one added here, the update without
// a WHERE changes 2 rows; the insert then adds 7, 8 and 9, and the delete takes 8 and 9.
// Reordering them changes the expected counts.
TEST_F(DbTest, ExecuteAnswersTheChangedRowCount) {
  lib->batch("INSERT INTO t VALUES (2, 'two');");
  struct Case {
    const char* sql;
    json params;
    int64_t changes;
  } cases[] = {
      {"UPDATE t SET y = 'none' WHERE x = 99", json::array(), 0},
      {"UPDATE t SET y = ?", json::array({"all"}), 2},
      {"INSERT INTO t VALUES (?, ?), (?, ?), (?, ?)", json::array({7, 0, 8, 0, 9, 0}), 3},
      {"DELETE FROM t WHERE x >= ?", json::array({8}), 2},
  };
  for (const auto& c : cases) {
    auto r = korvo::db::db_execute(lib->state, c.sql, c.params);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error();
    // The answer is a bare number, not an object holding one.
    EXPECT_EQ(*r, json(c.changes)) << c.sql;
  }
  EXPECT_EQ(lib->select("SELECT x, y FROM t ORDER BY x"),
            json::parse(R"([[1, "all"], [2, "all"], [7, 0]])"));
}

TEST_F(DbTest, BatchStopsAtTheFailingStatementKeepingEarlierOnes) {
  auto r = korvo::db::db_execute_batch(
      lib->state,
      "INSERT INTO t VALUES (10, 'a'); INSERT INTO t VALUES (1, 'dup'); INSERT INTO t VALUES (11, "
      "'c');");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Batch execute error: UNIQUE constraint failed: t.x");
  // The batch is not wrapped in a transaction: 10 stays, the duplicate 1 fails, and 11 is never
  // reached.
  EXPECT_EQ(lib->select("SELECT x FROM t ORDER BY x"), json::parse("[[1], [10]]"));

  // A compile failure later in the text: the statements before it stay applied.
  r = korvo::db::db_execute_batch(lib->state,
                                  "INSERT INTO t VALUES (12, 'd'); INSERT INTO nope "
                                  "VALUES (1);");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Batch execute error: no such table: nope");
  // Statements are compiled one at a time as the batch goes along, so the unknown table is found
  // only after row 12 has been inserted.
  EXPECT_EQ(lib->select("SELECT count(*) FROM t WHERE x = 12"), json::parse("[[1]]"));
}

TEST_F(DbTest, BatchRunsEveryStatementIgnoringRows) {
  // The answer of a batch says nothing about its effect, so each case brings a query to run
  // afterwards and the rows expected from it.
  struct Case {
    const char* sql;
    const char* check;
    const char* expected;
  } cases[] = {
      {"", "SELECT count(*) FROM t", "[[1]]"},
      {"  \n-- only a comment\n", "SELECT count(*) FROM t", "[[1]]"},
      {"SELECT x FROM t; INSERT INTO t VALUES (20, 'after rows')", "SELECT y FROM t WHERE x = 20",
       R"([["after rows"]])"},
      {"INSERT INTO t VALUES (22, 'a');; ; INSERT INTO t VALUES (23, 'b')",
       "SELECT count(*) FROM t WHERE x IN (22, 23)", "[[2]]"},
      {"PRAGMA journal_mode=WAL; INSERT INTO t VALUES (21, ''); -- trailing\n",
       "SELECT count(*) FROM t WHERE x = 21", "[[1]]"},
      {"CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE child(p REFERENCES parent(id) "
       "ON DELETE CASCADE); INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1); DELETE "
       "FROM parent;",
       "SELECT count(*) FROM child", "[[0]]"},
  };
  // One database serves all the cases, so the first two can expect a single row only because they
  // come before the inserts. The last one also depends on foreign keys being on: without them the
  // child row would outlive its parent.
  for (const auto& c : cases) {
    auto r = korvo::db::db_execute_batch(lib->state, c.sql);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error();
    // Rows produced inside a batch are discarded, and success is a null value.
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(lib->select(c.check), json::parse(c.expected)) << c.sql;
  }
}

// ---- Kept statements ----------------------------------------------------------------------------

TEST(DbStatementCache, OnlyRowStatementsAreKeptAndOnlyTheyKeepTheOthers) {
  struct Case {
    const char* sql;
    bool kept;
    bool keeps_others;
  } cases[] = {
      {"SELECT 1", true, true},
      {"  -- note\n /* more */ select 1", true, true},
      {"insert into t values (1)", true, true},
      {"UPDATE t SET y = 1", true, true},
      {"DELETE FROM t", true, true},
      {"WITH a AS (SELECT 1) SELECT * FROM a", true, true},
      {"REPLACE INTO t VALUES (1, 2)", true, true},
      {"BEGIN", false, true},
      {"COMMIT", false, true},
      {"SAVEPOINT s", false, true},
      {"ROLLBACK", false, false},
      {"PRAGMA cache_size", false, false},
      {"CREATE TABLE u(x)", false, false},
      {"DROP TABLE t", false, false},
      {"EXPLAIN SELECT 1", false, false},
      {"SELECTED", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The decision rests on the SQL text alone, with no connection involved. Leading blanks and
    // comments are skipped, case is ignored and the whole first word must match, so SELECTED does
    // not pass for SELECT.
    const korvo::db::CacheUse use = korvo::db::cache_use(c.sql);
    EXPECT_EQ(use == korvo::db::CacheUse::keep, c.kept) << c.sql;
    EXPECT_EQ(use != korvo::db::CacheUse::clear, c.keeps_others) << c.sql;
  }
}

TEST_F(DbTest, AKeptStatementAnswersAsAFreshOne) {
  // Sent with identical text each time, so that the calls can share one kept statement.
  const std::string insert = "INSERT INTO t VALUES (?, ?)";
  auto exec = [&](const std::string& sql, const json& params) {
    return korvo::db::db_execute(lib->state, sql, params);
  };
  // A failed step leaves the statement usable, and no binding carries over to the next call.
  ASSERT_TRUE(exec(insert, json::array({2, "two"})).ok());
  // Fails while running, not while compiling, so the statement has been stepped and must be reset
  // before it can serve again.
  auto duplicate = exec(insert, json::array({2, "again"}));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(), "Execute error: UNIQUE constraint failed: t.x");
  // One value for two places. If the binding of the call before were still there, y would silently
  // become "again"; the count is checked instead.
  auto missing = exec(insert, json::array({3}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Execute error: Wrong number of parameters passed to query. Got 1, needed 2");
  // The same statement works again after a failed step and a refused parameter count.
  ASSERT_TRUE(exec(insert, json::array({3, "three"})).ok());
  EXPECT_EQ(lib->select("SELECT x, y FROM t ORDER BY x"),
            json::parse(R"([[1, "one"], [2, "two"], [3, "three"]])"));

  // More texts than the cache holds: each still answers its own rows.
  for (int i = 0; i < 2 * static_cast<int>(korvo::db::StatementCache::kCapacity); ++i)
    EXPECT_EQ(lib->select("SELECT " + std::to_string(i) + ", count(*) FROM t"),
              json::array({json::array({i, 3})}));
  EXPECT_LE(lib->state.statements.entries.size(), korvo::db::StatementCache::kCapacity);

  // A schema change, through either command, answers as a fresh compile would.
  const std::string read = "SELECT * FROM t WHERE x = 1";
  EXPECT_EQ(lib->select(read), json::parse(R"([[1, "one"]])"));
  lib->batch("ALTER TABLE t ADD COLUMN z DEFAULT 'zed'");
  // The star was expanded to two columns at the first compile. Reusing that result unchanged would
  // leave out z.
  EXPECT_EQ(lib->select(read), json::parse(R"([[1, "one", "zed"]])"));
  // This time the change goes through db_execute, where the line above used a batch; both have to
  // reach the kept listing.
  ASSERT_TRUE(exec("DROP TABLE t", json::array()).ok());
  auto gone = korvo::db::db_select(lib->state, read, json::array());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Prepare error: no such table: t");

  // A pragma is compiled afresh, so its answer is the current one.
  EXPECT_EQ(lib->select("PRAGMA cache_size=123"), json::array());
  EXPECT_EQ(lib->select("PRAGMA cache_size"), json::parse("[[123]]"));
  EXPECT_EQ(lib->select("PRAGMA cache_size=77"), json::array());
  EXPECT_EQ(lib->select("PRAGMA cache_size"), json::parse("[[77]]"));
}

TEST_F(DbTest, AKeptStatementWhoseTableAnotherProcessChangedAnswersAsAFreshCompile) {
  const std::string read = "SELECT * FROM t WHERE x = 1";
  EXPECT_EQ(lib->select(read), json::parse(R"([[1, "one"]])"));
  // Kept by the connection listings read on.
  ASSERT_EQ(lib->state.reader.statements.index.count(read), 1u);

  // A plain connection that the library knows nothing about plays the other process: its schema
  // changes pass through none of the commands, so nothing there can clear the cache on their
  // account.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "korvo.db").c_str(), &other), SQLITE_OK);
  // A second listing, compiled just before the column is added and run again right after, so the
  // kept statement meets the change directly.
  const std::string all = "SELECT * FROM t";
  EXPECT_EQ(lib->select(all), json::parse(R"([[1, "one"]])"));
  EXPECT_EQ(
      sqlite3_exec(other, "ALTER TABLE t ADD COLUMN z DEFAULT 'zed'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  EXPECT_EQ(lib->select(all), json::parse(R"([[1, "one", "zed"]])"));
  EXPECT_EQ(sqlite3_exec(other, "DROP TABLE t", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // This text last ran before both changes, so its kept statement is two schema versions behind
  // and must still answer with a fresh compile's error.
  auto gone = korvo::db::db_select(lib->state, read, json::array());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Prepare error: no such table: t");
}

TEST_F(DbTest, HammingDistanceCountsDifferingBitsOverTheShorterBlob) {
  for (const auto& c : hamming_cases()) {
    std::string sql = std::string("SELECT hamming_distance(") + c.a + ", " + c.b + ")";
    auto r = korvo::db::db_select(lib->state, sql, json::array());
    // The kind of the expected value chooses the branch: a string is the complete error text,
    // anything else the single cell of the single row.
    if (c.expected.is_string()) {
      ASSERT_FALSE(r.ok()) << sql;
      EXPECT_EQ(r.error(), c.expected.get<std::string>()) << sql;
    } else {
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
      EXPECT_EQ(json::parse(korvo::test::value_text(r)), json::array({json::array({c.expected})}))
          << sql;
    }
  }
  // BLOB parameters reach it as BLOBs.
  EXPECT_EQ(lib->select("SELECT hamming_distance(?, ?)",
                        json::array({{{"__hex", "f0f0"}}, {{"__hex", "0ff0"}}})),
            json::parse("[[8]]"));
}

// Deterministic and innocuous: usable in an index expression and in a view under an untrusted
// schema.
TEST_F(DbTest, HammingDistanceIsUsableInSchemaObjects) {
  // With trusted_schema off, SQLite refuses a function in a view or an index unless it is
  // registered as innocuous, and an index expression accepts only deterministic ones. Losing
  // either flag would make this batch or the query below fail.
  lib->batch(
      "PRAGMA trusted_schema=OFF;"
      "CREATE TABLE h(a BLOB, b BLOB);"
      "INSERT INTO h VALUES (X'ff00', X'0f00'), (X'01', X'03');"
      "CREATE INDEX h_dist ON h(hamming_distance(a, b));"
      "CREATE VIEW hv AS SELECT hamming_distance(a, b) AS d FROM h;");
  // ff00 against 0f00 differs in the four high bits of the first byte, and 01 against 03 in one
  // bit; sorted, that is 1 and 4.
  EXPECT_EQ(lib->select("SELECT d FROM hv ORDER BY d"), json::parse("[[1], [4]]"));
}

// ---- The lock -----------------------------------------------------------------------------------

TEST_F(DbTest, APoisonedLockAnswersEveryLaterCommandWithAnError) {
  // An exception that leaves the callback while the lock is held marks the state as failed for
  // good. It must also reach the caller, not be turned into an error answer.
  EXPECT_THROW(korvo::db::with_connection(
                   lib->state,
                   [](sqlite3*) -> korvo::CmdResult { throw std::runtime_error("fault inside"); }),
               std::runtime_error);
  const std::string poisoned = "Lock error: poisoned lock: another task failed inside";
  // This listing could be read on the second connection, yet it is refused as well.
  auto s = korvo::db::db_select(lib->state, "SELECT 1", json::array());
  auto e = korvo::db::db_execute(lib->state, "DELETE FROM t", json::array());
  // An empty batch has nothing to run and otherwise succeeds, so this error can only come from the
  // lock.
  auto b = korvo::db::db_execute_batch(lib->state, "");
  ASSERT_FALSE(s.ok());
  ASSERT_FALSE(e.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(s.error(), poisoned);
  EXPECT_EQ(e.error(), poisoned);
  EXPECT_EQ(b.error(), poisoned);
}

// The connection has no mutex of its own; the state's lock must serialise concurrent commands.
TEST_F(DbTest, ConcurrentCommandsRunOneAtATime) {
  lib->batch("CREATE TABLE c(thread, n);");
  // Eight threads with 150 rows each give the 1200 rows counted at the end.
  constexpr int kThreads = 8, kEach = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes its own while the threads run.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        auto w =
            korvo::db::db_execute(lib->state, "INSERT INTO c VALUES (?, ?)", json::array({t, n}));
        auto r = korvo::db::db_select(lib->state, "SELECT count(*) FROM c WHERE thread = ?",
                                      json::array({t}));
        // A thread counts only its own rows, so right after insert n, counted from 0, it must see
        // n + 1 whatever the others do. Fewer would mean that a listing missed a write already
        // answered. The two ok checks come first because the reply is read only on success.
        if (!w.ok() || !r.ok() || json::parse(korvo::test::value_text(r))[0][0] != n + 1)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lib->select("SELECT count(*), count(DISTINCT thread) FROM c"),
            json::parse("[[1200, 8]]"));
}

// ---- Through korvo-ipc --------------------------------------------------------------------------

struct IpcRun {
  // Stays at -1 when the process was ended by a signal, so that it cannot pass for a normal exit.
  int exit_code = -1;
  std::map<int, json> answers;  // by id
  std::string stderr_text;
};

// Runs korvo-ipc on `data_dir` with one call per line; answers come back in completion order.
IpcRun run_ipc(const fs::path& data_dir, const std::vector<json>& calls) {
  // The input and output files live in a folder of their own, which leaves the data directory to
  // korvo-ipc alone.
  korvo::test::TempDir io;
  std::string input;
  // Serialised JSON escapes line feeds, so a call stays on one line even when its SQL has several.
  for (const auto& c : calls) input += c.dump() + "\n";
  write_file(io.path() / "in", input);
  // The log level is set because tests look for an INFO line on the error stream. The paths are in
  // single quotes for the shell.
  std::string cmd = "KORVO_LOG=info '" + std::string(KORVO_BUILD_DIR) + "/korvo-ipc' --data-dir '" +
                    data_dir.string() + "' < '" + (io.path() / "in").string() + "' > '" +
                    (io.path() / "out").string() + "' 2> '" + (io.path() / "err").string() + "'";
  IpcRun run;
  // Returns once korvo-ipc has exited. Its input is a file, so it sees the end of input after the
  // last call.
  int status = std::system(cmd.c_str());
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream out(read_file(io.path() / "out"));
  for (std::string line; std::getline(out, line);) {
    json msg = json::parse(line);
    // Lines without an id answer no call and are skipped. The map is keyed by id because calls run
    // concurrently and their answers may come in another order.
    if (msg.contains("id")) run.answers[msg["id"].get<int>()] = msg;
  }
  run.stderr_text = read_file(io.path() / "err");
  return run;
}

// Builds one request in the shape korvo-ipc reads; the id comes back in the answer, which is how
// the two are matched.
json call(int id, const char* cmd, json args) {
  return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

TEST(DbIpc, AFreshDataDirectoryGetsAWalDatabaseAndTheLogLine) {
  korvo::test::TempDir dir;
  // This folder does not exist yet, so the start has to create it as well as the database.
  fs::path data = dir.path() / "data";
  auto run = run_ipc(
      data, {call(1, "db_select", {{"sql", "PRAGMA journal_mode"}, {"params", json::array()}})});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.answers[1]["value"], json::parse(R"([["wal"]])"));
  EXPECT_TRUE(fs::exists(data / "korvo.db"));
  // SQLite normally removes this file when the last connection closes cleanly, so the test expects
  // the process to leave it in place on exit.
  EXPECT_TRUE(fs::exists(data / "korvo.db-wal"));
  EXPECT_NE(run.stderr_text.find("[INFO korvo_lib::db] SQLite opened: " +
                                 (data / "korvo.db").string() + " (FTS5 + sqlite-vec v0.1.6)\n"),
            std::string::npos)
      << run.stderr_text;
}

TEST(DbIpc, AFileThatIsNotADatabaseEndsStartUp) {
  korvo::test::TempDir dir;
  write_file(dir.path() / "korvo.db", std::string(4096, 'k'));
  // No call is sent: the exit code and the message come from the start alone.
  auto run = run_ipc(dir.path(), {});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.stderr_text.find("Database init failed: Failed to set pragmas: file is not a "
                                 "database"),
            std::string::npos)
      << run.stderr_text;
}

// Two statements from the page once made every later start fail; now the schema's text cannot
// be edited and the next start opens the library as it was.
TEST(DbIpc, ThePageCannotEditTheSchemaText) {
  korvo::test::TempDir dir;
  const std::string broken[] = {
      "PRAGMA writable_schema=ON",
      "PRAGMA writable_schema = 1",
      "pragma WRITABLE_SCHEMA",
      "PRAGMA main.writable_schema=ON",
      "UPDATE sqlite_master SET sql = 'CREATE TABLE t(' WHERE name = 't'",
      "DELETE FROM sqlite_schema WHERE name = 't'",
  };
  // The table is made in a run of its own, since calls within one run have no fixed order.
  std::vector<json> calls = {
      call(0, "db_execute_batch", {{"sql", "CREATE TABLE t(x); INSERT INTO t VALUES (1);"}})};
  auto made = run_ipc(dir.path(), calls);
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  calls.clear();
  for (size_t i = 0; i < std::size(broken); ++i)
    calls.push_back(call(int(i), "db_execute_batch", {{"sql", broken[i]}}));
  auto run = run_ipc(dir.path(), calls);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  for (size_t i = 0; i < std::size(broken); ++i) {
    EXPECT_FALSE(run.answers[int(i)]["ok"].get<bool>()) << broken[i];
    // rfind from position 0 is a test for the beginning of the text. The causes after the prefix
    // differ between the statements and are not pinned.
    EXPECT_EQ(run.answers[int(i)]["error"].get<std::string>().rfind("Batch execute error: ", 0), 0u)
        << run.answers[int(i)];
  }
  // A third start reads the stored schema again, which would fail if one of the statements had
  // damaged it.
  auto next = run_ipc(
      dir.path(), {call(1, "db_select", {{"sql", "SELECT x FROM t"}, {"params", json::array()}})});
  ASSERT_EQ(next.exit_code, 0) << next.stderr_text;
  EXPECT_EQ(next.answers[1]["value"], json::parse("[[1]]"));
}

// Where SQLite puts its temporary files is not the page's to say, nor to ask: an existing folder
// and a missing one get the same refusal, and nothing is written there.
TEST(DbIpc, ThePageCannotMoveOrProbeTheTemporaryFilesFolder) {
  korvo::test::TempDir dir;
  const std::filesystem::path there = dir.path() / "there";
  std::filesystem::create_directories(there);
  // One folder exists and the other does not, so that the answers for the two can be compared.
  const std::string folders[] = {there.string(), (dir.path() / "missing").string()};
  std::vector<std::string> statements;
  // Two spellings for each of the two folders, and the reading form after the loop, make five
  // statements.
  for (const std::string& f : folders) {
    statements.push_back("PRAGMA temp_store_directory = '" + f + "'");
    statements.push_back("pragma main.TEMP_STORE_DIRECTORY='" + f + "'");
  }
  statements.push_back("PRAGMA temp_store_directory");
  std::vector<json> calls;
  for (size_t i = 0; i < statements.size(); ++i)
    calls.push_back(
        call(int(i), "db_execute", {{"sql", statements[i]}, {"params", json::array()}}));
  auto run = run_ipc(dir.path(), calls);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  for (size_t i = 0; i < statements.size(); ++i) {
    SCOPED_TRACE(statements[i]);
    EXPECT_FALSE(run.answers[int(i)]["ok"].get<bool>()) << run.answers[int(i)];
    // The first answer is the measure for the rest. A text that differed between the existing and
    // the missing folder would tell the page which paths exist.
    EXPECT_EQ(run.answers[int(i)]["error"], run.answers[0]["error"]);
  }
  EXPECT_TRUE(std::filesystem::is_empty(there));
}

TEST(DbIpc, TheCaseTablesPassThroughTheDispatcher) {
  korvo::test::TempDir dir;
  // Calls run concurrently, so the fixture goes in a run of its own.
  auto setup = run_ipc(dir.path(), {call(0, "db_execute_batch", {{"sql", kFixtureSchema}})});
  ASSERT_EQ(setup.exit_code, 0) << setup.stderr_text;
  ASSERT_TRUE(setup.answers[0]["ok"].get<bool>()) << setup.answers[0].dump();

  std::vector<json> calls;
  std::vector<json> expected;  // the whole answer, by position
  // Ids start at 1, so the answer to the call at position i has the id i + 1; the comparison loop
  // depends on that.
  auto add = [&](const char* cmd, json args, json answer) {
    int id = static_cast<int>(calls.size()) + 1;
    calls.push_back(call(id, cmd, std::move(args)));
    // The whole answer is built, id included, so an extra or a missing member shows up as a
    // difference too.
    json full = {{"id", id}};
    full.update(answer);
    expected.push_back(std::move(full));
  };
  auto rows_of = [](json cell) { return json::array({json::array({std::move(cell)})}); };
  auto ok = [](json value) { return json{{"ok", true}, {"value", std::move(value)}}; };
  auto failed = [](const std::string& e) { return json{{"ok", false}, {"error", e}}; };

  for (const auto& c : param_cases()) {
    add("db_select", {{"sql", "SELECT ?1, typeof(?1)"}, {"params", json::array({c.param})}},
        ok(json::array({json::array({c.value, c.type})})));
  }
  for (const auto& c : cell_cases())
    add("db_select", {{"sql", c.sql}, {"params", json::array()}},
        ok(rows_of(json::parse(c.json_text))));
  for (const auto& c : error_cases()) {
    json args = {{"sql", c.sql}};
    // A batch is called without the params argument at all, not with a null one.
    if (c.cmd != Cmd::Batch) args["params"] = c.params;
    const char* name = c.cmd == Cmd::Select    ? "db_select"
                       : c.cmd == Cmd::Execute ? "db_execute"
                                               : "db_execute_batch";
    add(name, args, failed(c.error));
  }
  for (const auto& c : hamming_cases()) {
    std::string sql = std::string("SELECT hamming_distance(") + c.a + ", " + c.b + ")";
    add("db_select", {{"sql", sql}, {"params", json::array()}},
        c.expected.is_string() ? failed(c.expected.get<std::string>()) : ok(rows_of(c.expected)));
  }
  // Answers 1 wherever it falls among the concurrent calls: the table holds one row, and none of
  // the other cases adds to it or removes from it, since those that try are refused.
  add("db_execute", {{"sql", "UPDATE t SET y = ?"}, {"params", json::array({"z"})}}, ok(1));

  auto run = run_ipc(dir.path(), calls);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // Answers are stored by id, so equal sizes mean that no call was left without one.
  ASSERT_EQ(run.answers.size(), calls.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Compared as written, so an integer never passes for a double.
    EXPECT_EQ(run.answers[static_cast<int>(i) + 1].dump(), expected[i].dump()) << calls[i].dump();
  }
}

}  // namespace

namespace {

// Listings read on the second connection: they see every write that answered, the writer's own
// answers (changed rows, last row id) stay the writer's, and a listing in flight holds no write.
TEST_F(DbTest, ListingsReadApartFromWrites) {
  ASSERT_TRUE(
      korvo::db::db_execute(lib->state, "INSERT INTO t VALUES (?, ?)", json::array({2, "two"})));
  EXPECT_EQ(lib->select("SELECT x, y FROM t ORDER BY x"), json::parse(R"([[1,"one"],[2,"two"]])"));
  // Both functions report on the connection that runs them. The second connection made no insert,
  // so the values 2 and 1 show that this listing ran on the writer.
  EXPECT_EQ(lib->select("SELECT last_insert_rowid(), changes()"), json::parse("[[2,1]]"));
  // A statement that writes is never run on the read-only connection.
  EXPECT_EQ(lib->select("WITH n AS (SELECT 3) INSERT INTO t SELECT 3, 'three' FROM n"),
            json::array());
  // Begins with WITH like many a listing, but it writes; the third row shows that it did run.
  EXPECT_EQ(lib->select("SELECT count(*) FROM t"), json::parse("[[3]]"));
  // The writer's temporary tables are the writer's; so are its error texts.
  lib->batch("CREATE TEMP TABLE scratch(v); INSERT INTO scratch VALUES (7);");
  // A temporary table exists only on the connection that made it, so this has to be answered by
  // the writer.
  EXPECT_EQ(lib->select("SELECT v FROM temp.scratch"), json::parse("[[7]]"));
  auto missing = korvo::db::db_select(lib->state, "SELECT * FROM nowhere", json::array());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Prepare error: no such table: nowhere");

  for (auto [sql, apart] :
       std::vector<std::pair<const char*, bool>>{{"SELECT 1", true},
                                                 {"  with q as (select 1) select * from q", true},
                                                 {"SELECT total_changes()", false},
                                                 {"select LAST_INSERT_ROWID()", false},
                                                 {"PRAGMA user_version", false},
                                                 {"INSERT INTO t VALUES (9, 9)", false}})
    EXPECT_EQ(korvo::db::may_read_apart(sql), apart) << sql;

  // The reader's lock held as a long listing holds it: a write still goes through.
  std::unique_lock hold(lib->state.reader.mutex);
  std::atomic<bool> written{false};
  // The write runs on another thread while this one keeps the reader's lock. If it needed that
  // lock, the join below would not return.
  std::thread writer([&] {
    written =
        korvo::db::db_execute(lib->state, "UPDATE t SET y = 'uno' WHERE x = 1", json::array()).ok();
  });
  writer.join();
  EXPECT_TRUE(written);
  // The listing on the next line reads on that connection and takes the same lock, so it has to be
  // free by then.
  hold.unlock();
  EXPECT_EQ(lib->select("SELECT y FROM t WHERE x = 1"), json::parse(R"([["uno"]])"));
}

}  // namespace

namespace {

// A transaction the page began spans its later commands, listings included: while the writer is
// inside one, listings read there and see its rows; once it ends they read apart again.
TEST_F(DbTest, ListingsInsideThePagesTransactionSeeItsRows) {
  // The transaction is begun once through each command, since the listings must notice it either
  // way.
  for (const bool as_batch : {false, true}) {
    SCOPED_TRACE(as_batch ? "begun in a batch" : "begun with db_execute");
    if (as_batch) {
      lib->batch("BEGIN; INSERT INTO t VALUES (2, 'two');");
    } else {
      ASSERT_TRUE(korvo::db::db_execute(lib->state, "BEGIN", json::array()));
      ASSERT_TRUE(korvo::db::db_execute(lib->state, "INSERT INTO t VALUES (?, ?)",
                                        json::array({2, "two"})));
    }
    // Uncommitted rows are invisible to other connections, so seeing row 2 proves that the listing
    // ran on the writer.
    EXPECT_EQ(lib->select("SELECT x FROM t ORDER BY x"), json::parse("[[1],[2]]"));
    EXPECT_EQ(lib->select("WITH q AS (SELECT count(*) FROM t) SELECT * FROM q"),
              json::parse("[[2]]"));
    // Also clears the way for the second round, which inserts x = 2 again and would otherwise hit
    // the UNIQUE constraint.
    ASSERT_TRUE(korvo::db::db_execute(lib->state, "ROLLBACK", json::array()));
    // Back to the fixture's row: the rolled back insert has left nothing for listings to see.
    EXPECT_EQ(lib->select("SELECT x FROM t ORDER BY x"), json::parse("[[1]]"));
  }
  // A committed transaction's rows are there for the listings read apart.
  ASSERT_TRUE(korvo::db::db_execute(lib->state, "BEGIN", json::array()));
  ASSERT_TRUE(
      korvo::db::db_execute(lib->state, "INSERT INTO t VALUES (3, 'three')", json::array()));
  ASSERT_TRUE(korvo::db::db_execute(lib->state, "COMMIT", json::array()));
  EXPECT_EQ(lib->select("SELECT x FROM t ORDER BY x"), json::parse("[[1],[3]]"));
  // Outside a transaction a listing still holds no write behind it.
  std::unique_lock hold(lib->state.reader.mutex);
  // Deletes while this thread holds the reader's lock, so it finishes only if the commit above
  // really ended the transaction's hold on listings. The lock is released after the join, at the
  // end of the test.
  std::thread writer(
      [&] { EXPECT_TRUE(korvo::db::db_execute(lib->state, "DELETE FROM t", json::array())); });
  writer.join();
}

// A syntax error in a long statement keeps the composed text's end, the offset, through the
// reply's own cut: the statement is quoted at about 1 KiB inside the text.
TEST(DbIpc, ALongStatementsErrorEndsWithItsOffset) {
  korvo::test::TempDir dir;
  // The opening has 21 characters, 5750 pairs add 11500 and the ending 12, so the statement is
  // 11533 bytes long. The second AND is the syntax error and stands near the very end, at 11528,
  // far outside the part that is quoted.
  std::string sql = "SELECT 1 WHERE 1 IN (";
  for (int i = 0; i < 5750; ++i) sql += "1,";
  sql += "1) AND AND 1";
  // The quote is never closed, so the bad token starts at offset 7 and runs to the end. Here it is
  // the token named in the message that is long, not a quoted statement.
  std::string literal = "SELECT '" + std::string(6000, 'x');  // an unterminated token
  auto run =
      run_ipc(dir.path(), {call(1, "db_select", {{"sql", sql}, {"params", json::array()}}),
                           call(2, "db_execute_batch", {{"sql", "SELECT 1; " + sql}}),
                           call(3, "db_execute", {{"sql", literal}, {"params", json::array()}})});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // The first AND is followed by another AND, so this search finds the second one, the word the
  // parser stops at.
  const std::string offset = " at offset " + std::to_string(sql.find("AND 1"));
  // The batch quotes the text from the failing statement on, its blank included.
  const std::string batch_offset = " at offset " + std::to_string(sql.find("AND 1") + 1);
  // Each case checks the beginning, the length noted at the cut and the end, and leaves out the
  // middle, where the quoted text is shortened.
  struct Case {
    int id;
    std::string prefix;
    std::string quoted_length;
    std::string end;
  } cases[] = {
      {1, "Prepare error: near \"AND\": syntax error in SELECT 1 WHERE 1 IN (1,1,",
       std::to_string(sql.size()), offset},
      {2, "Batch execute error: near \"AND\": syntax error in  SELECT 1 WHERE",
       std::to_string(sql.size() + 1), batch_offset},
      {3, "Execute error: unrecognized token: \"'xxx", std::to_string(literal.size()),
       " at offset 7"},
  };
  for (const auto& c : cases) {
    const std::string error = run.answers[c.id]["error"].get<std::string>();
    SCOPED_TRACE(error.substr(0, 200) + " ... " + error.substr(error.size() - 100));
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u);
    // After the ellipsis the message gives the full length: 11533 bytes for the plain statement
    // and 11534 for the batch, which counts the blank after the first semicolon.
    EXPECT_NE(error.find("\xE2\x80\xA6 (" + c.quoted_length + " bytes)"), std::string::npos);
    ASSERT_GE(error.size(), c.end.size());
    EXPECT_EQ(error.substr(error.size() - c.end.size()), c.end);
    // The shortest of the inputs has more than 6000 bytes, so a text quoted whole would exceed
    // this.
    EXPECT_LT(error.size(), 3000u);
  }
}

}  // namespace

namespace {

// Runs `fn` in a child process as a user without the power to override file permissions (the
// test may run as root, which may write any file), with the folder `own` handed to that user;
// with `read_only_mount`, `own` is seen there through a read-only bind mount. Answers what `fn`
// printed, or the reason the child could not run it.
std::string in_child(const fs::path& own, bool read_only_mount,
                     const std::function<std::string()>& fn) {
  // Carries the child's text back. A set-up failure travels the same way, so the caller's
  // comparison fails and shows the reason.
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    auto fail = [&](const char* why) {
      (void)!write(out[1], why, strlen(why));
      // Leaves without running exit handlers or flushing buffers copied from the parent, which
      // would otherwise do the test program's closing work a second time.
      _exit(2);
    };
    if (read_only_mount) {
      // A mount namespace of its own keeps the mounts below out of the parent's view. Without root
      // that takes a new user namespace as well, which gives the child the right to mount inside
      // it.
      if (unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER) != 0)
        fail("unshare failed");
      // The order matters. Making the tree private first stops the mounts from spreading to other
      // namespaces; the folder is then bound onto itself, and only a remount of that binding makes
      // it read-only.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(own.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, own.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        fail("mount failed");
    } else if (geteuid() == 0) {
      // Ownership is changed while the child is still root, the content first and the folder after
      // it, because the new user could not do it.
      for (const auto& e : fs::recursive_directory_iterator(own))
        if (chown(e.path().c_str(), 65534, 65534) != 0) fail("chown failed");
      // Groups go before the user id: once the user id has changed, the process may no longer
      // change its groups.
      if (chown(own.c_str(), 65534, 65534) != 0 || setgroups(0, nullptr) != 0 ||
          setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
        fail("could not leave root");
    }
    // When the test does not run as root and no mount was asked for, nothing was changed before
    // this: the file permissions already bind that user.
    const std::string text = fn();
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  // The parent's own copy of the writing end has to be closed, or the loop below would wait for an
  // end of input that never comes.
  close(out[1]);
  std::string text;
  char buf[4096];
  // Reads until the child's end closes, and only then is the child waited for. The other order
  // could block both if the text were larger than the pipe holds.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// A library the process may not write names that cause and the path, instead of the first
// write's "attempt to write a readonly database"; the file stays as it was.
TEST(DbOpen, ALibraryThatMayNotBeWrittenSaysSoWithItsPath) {
  // Each case takes away one thing, reading or writing the file, writing in the folder, or the
  // mount, and keeps the rest usable, so the message has to name the right cause.
  struct Case {
    const char* name;
    mode_t file_mode;
    mode_t folder_mode;
    bool read_only_mount;
    std::string error;  // after "Failed to open database: ", with {file} and {folder}
  } cases[] = {
      {"file 0444", 0444, 0700, false, "the library file is read-only: {file}"},
      {"file 0000", 0000, 0700, false, "the library file may not be read: {file}"},
      {"folder 0500", 0644, 0500, false, "the library's folder is read-only: {folder}"},
      {"read-only mount", 0644, 0700, true,
       "the library file is on a read-only file system: {file}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvo::test::TempDir dir;
    // The other user reaches the folder through the test's own.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    const fs::path folder = dir.path() / "data";
    const fs::path file = folder / "korvo.db";
    fs::create_directory(folder);
    {
      // Lives in a block of its own so that both connections are closed before the file is read
      // and its permissions change.
      Library made(file);
      made.batch("CREATE TABLE kept(v); INSERT INTO kept VALUES (1);");
    }
    const std::string before = read_file(file);
    ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    // The answer crosses from the child as text, and "opened" stands for the unexpected success.
    std::string answer = in_child(folder, c.read_only_mount, [&] {
      auto conn = korvo::db::open_library(file.string());
      return conn.ok() ? std::string("opened") : conn.error();
    });
    std::string expected = "Failed to open database: " + c.error;
    // The paths are known only at run time, so the table holds placeholders. An error text has
    // just one of them, and the other key is simply not found.
    for (auto [key, value] : {std::pair{"{file}", file.string()}, {"{folder}", folder.string()}})
      if (auto at = expected.find(key); at != std::string::npos)
        expected.replace(at, strlen(key), value);
    EXPECT_EQ(answer, expected);
    // Restored before the comparison, because a file with mode 0000 could not be read back by an
    // ordinary user, and a folder without write permission could not be emptied afterwards.
    chmod(folder.c_str(), 0700);
    chmod(file.c_str(), 0644);
    EXPECT_EQ(read_file(file), before);
  }
}

}  // namespace
