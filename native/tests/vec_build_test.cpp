// The sqlite-vec compiled into the program (its C source with our vector loop, top-k selection,
// block reads and scan in shares over threads, and the quantised copy that a table keeps in
// memory) against the official prebuilt library, run by the sqlite3 program on the same database
// file: the same neighbours in the same order, distances equal to float rounding. And the copy
// against the full scan, which a write transaction takes: the very same answer, also after
// writes by the connection itself, another connection, another process and a rollback.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "db/db.h"
#include "db/vec_kernels.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDims = 768;
constexpr int kVectors = 5000;  // five chunks of 1024, the last one partly filled

struct Match {
  int64_t rowid;
  double distance;  // NaN for a zero vector
};

// Look-alike groups as the analysis gives them, plus the awkward cases: three identical vectors
// (equal distances, whose order is the library's tie rule) and a zero vector (NaN distance).
std::vector<std::vector<float>> make_vectors() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  auto normalised = [](std::vector<float> v, float length) {
    double n = 0;
    for (float x : v) n += double(x) * x;
    for (float& x : v) x = float(x / std::sqrt(n) * length);
    return v;
  };
  std::vector<std::vector<float>> centres(300);
  for (auto& c : centres) {
    c.resize(kDims);
    for (float& x : c) x = u(rng);
    c = normalised(std::move(c), 1.0f);
  }
  std::vector<std::vector<float>> out(kVectors);
  for (int i = 0; i < kVectors; ++i) {
    std::vector<float> noise(kDims);
    for (float& x : noise) x = u(rng);
    noise = normalised(std::move(noise), 0.4f);
    std::vector<float> v(kDims);
    for (int d = 0; d < kDims; ++d) v[d] = centres[size_t(i) % centres.size()][d] + noise[d];
    out[size_t(i)] = normalised(std::move(v), 1.0f);
  }
  out[1300 + 300] = out[1300];  // rowids 1301, 1601 and 4601 share one vector and one cluster
  out[4600] = out[1300];
  out[2000] = std::vector<float>(kDims, 0.0f);
  return out;
}

std::vector<Match> ours(sqlite3* db, const std::string& sql) {
  std::vector<Match> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(st) == SQLITE_ROW) {
    double d = sqlite3_column_type(st, 1) == SQLITE_NULL ? NAN : sqlite3_column_double(st, 1);
    out.push_back({sqlite3_column_int64(st, 0), d});
  }
  sqlite3_finalize(st);
  return out;
}

// The same statement run by the sqlite3 program with the prebuilt library loaded.
std::vector<Match> prebuilt(const fs::path& db, const fs::path& dir, const std::string& sql) {
  const fs::path script = dir / "query.sql";
  std::ofstream(script) << ".load " << (korvo::paths::executable_dir() / "lib" / "vec0.so").string()
                        << "\n.nullvalue NaN\n"
                        << sql << ";\n";
  const std::string cmd = "sqlite3 -batch '" + db.string() + "' < '" + script.string() + "'";
  std::vector<Match> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    auto bar = s.find('|');
    if (bar == std::string::npos) continue;
    std::string d = s.substr(bar + 1);
    out.push_back({std::stoll(s.substr(0, bar)),
                   d.rfind("NaN", 0) == 0 || d.rfind("-nan", 0) == 0 || d.rfind("nan", 0) == 0
                       ? NAN
                       : std::stod(d)});
  }
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

// The vectors in table v of a new library file, everything in the main file (checkpointed), so
// that another program or connection reads exactly what this one does. Cosine float vectors
// are searched through the copy in memory; another metric reads the file each time.
sqlite3* filled_library(const fs::path& file, const std::string& metric = "cosine") {
  auto conn = korvo::db::open_library(file.string());
  EXPECT_TRUE(conn.ok()) << conn.error();
  if (!conn.ok()) return nullptr;
  sqlite3* db = *conn;
  EXPECT_EQ(sqlite3_exec(db,
                         ("CREATE VIRTUAL TABLE v USING vec0 (embedding float[768] "
                          "distance_metric=" +
                          metric + "); BEGIN;")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* ins = nullptr;
  EXPECT_EQ(
      sqlite3_prepare_v2(db, "INSERT INTO v (rowid, embedding) VALUES (?, ?)", -1, &ins, nullptr),
      SQLITE_OK);
  const auto vectors = make_vectors();
  for (int i = 0; i < kVectors; ++i) {
    sqlite3_bind_int64(ins, 1, i + 1);
    sqlite3_bind_blob(ins, 2, vectors[size_t(i)].data(), kDims * 4, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  EXPECT_EQ(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  return db;
}

// Our answer against the prebuilt library's: the same rows in the same order, distances equal
// to float rounding. Where the two builds give the same distances to the printed precision
// (integer-valued, or computed alike), the order of equal distances is the library's tie rule
// and must match too.
void expect_same_neighbours(const std::vector<Match>& mine, const std::vector<Match>& theirs,
                            const std::string& sql) {
  ASSERT_EQ(mine.size(), theirs.size()) << sql;
  ASSERT_FALSE(mine.empty()) << sql;
  const bool identical =
      std::equal(mine.begin(), mine.end(), theirs.begin(), [](const Match& a, const Match& b) {
        return std::fabs(a.distance - b.distance) <= 1e-14 * std::max(1.0, std::fabs(b.distance)) ||
               (std::isnan(a.distance) && std::isnan(b.distance));
      });
  // Distances that differ by less than the rounding of a 768-term float sum may come in
  // either order; every other neighbour must sit where the prebuilt library puts it.
  constexpr double kRounding = 2e-6;
  auto near_other = [&](size_t i) {
    auto close = [&](size_t j) {
      return j < theirs.size() &&
             std::fabs(theirs[j].distance - theirs[i].distance) <= 2 * kRounding;
    };
    return !identical && ((i > 0 && close(i - 1)) || close(i + 1));
  };
  for (size_t i = 0; i < mine.size(); ++i) {
    if (std::isnan(theirs[i].distance)) {
      EXPECT_TRUE(std::isnan(mine[i].distance)) << sql << " at " << i;
      EXPECT_EQ(mine[i].rowid, theirs[i].rowid) << sql << " at " << i;
      continue;
    }
    EXPECT_NEAR(mine[i].distance, theirs[i].distance, kRounding) << sql << " at " << i;
    if (!near_other(i)) EXPECT_EQ(mine[i].rowid, theirs[i].rowid) << sql << " at " << i;
  }
}

std::string knn_sql(int64_t source, int k) {
  return "SELECT rowid, distance FROM v WHERE embedding MATCH (SELECT embedding FROM v WHERE "
         "rowid = " +
         std::to_string(source) + ") AND k = " + std::to_string(k) + " ORDER BY distance";
}

// The statement inside a write transaction, where the scan reads every vector from the file and
// computes every distance; on a connection of its own, opened once (opening one changes the
// schema, which would drop the other connections' copies).
std::vector<Match> full_scan(sqlite3* conn, const std::string& sql) {
  EXPECT_EQ(sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto out = ours(conn, sql);
  EXPECT_EQ(sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  return out;
}

// The same rows in the same order with the same distances, bit for bit.
void expect_identical(const std::vector<Match>& mine, const std::vector<Match>& full,
                      const std::string& what) {
  ASSERT_EQ(mine.size(), full.size()) << what;
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].rowid, full[i].rowid) << what << " at " << i;
    EXPECT_EQ(mine[i].distance, full[i].distance) << what << " at " << i;
  }
}

// Runs `sql` with a rowid and a vector for its two parameters.
void write_vector(sqlite3* db, const char* sql, int64_t rowid, const std::vector<float>& v) {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_bind_int64(st, 1, rowid);
  sqlite3_bind_blob(st, 2, v.data(), int(v.size() * 4), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
}

void insert_vector(sqlite3* db, int64_t rowid, const std::vector<float>& v) {
  write_vector(db, "INSERT INTO v (rowid, embedding) VALUES (?1, ?2)", rowid, v);
}

bool has_row(const std::vector<Match>& m, int64_t rowid) {
  return std::any_of(m.begin(), m.end(), [&](const Match& x) { return x.rowid == rowid; });
}

// A filled library, and a second connection to its file that scans the file as another
// connection would; both closed on every way out of a test.
struct ScannedLibrary {
  korvo::test::TempDir dir;
  fs::path file = dir.path() / "vectors.db";
  sqlite3* db = filled_library(file);
  sqlite3* scanner = nullptr;

  ScannedLibrary() {
    auto conn = korvo::db::open_library(file.string());
    EXPECT_TRUE(conn.ok()) << conn.error();
    if (conn.ok()) scanner = *conn;
  }
  ~ScannedLibrary() {
    sqlite3_close_v2(scanner);
    sqlite3_close_v2(db);
  }
  ScannedLibrary(const ScannedLibrary&) = delete;
  ScannedLibrary& operator=(const ScannedLibrary&) = delete;
};

TEST(VectorBuild, AnswersAsThePrebuiltLibrary) {
  ScannedLibrary lib;
  ASSERT_NE(lib.db, nullptr);
  ASSERT_NE(lib.scanner, nullptr);
  sqlite3* db = lib.db;

  struct Case {
    int64_t source;
    int k;
  };
  // A photo with two twins, an ordinary one, one whose nearest lie past a chunk boundary, a
  // zero vector, k above the chunk size (one chunk's candidates all taken), the twins cut by
  // k (the last twin, in a later chunk, ties the top k's last distance), and the largest k.
  const Case cases[] = {{1301, 101}, {42, 101}, {1030, 50}, {2001, 20},
                        {7, 3000},   {1301, 2}, {42, 4096}};
  // Then again with rows deleted all over (gaps between a block's candidates, and fewer rows
  // than the largest k).
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      ASSERT_EQ(
          sqlite3_exec(db,
                       "DELETE FROM v WHERE (rowid % 5 = 3 OR rowid % 7 = 4 OR rowid BETWEEN 3000 "
                       "AND 3100) AND rowid NOT IN (7, 42, 1030, 1301, 1601, 2001, 4601); "
                       "PRAGMA wal_checkpoint(TRUNCATE);",
                       nullptr, nullptr, nullptr),
          SQLITE_OK)
          << sqlite3_errmsg(db);
    }
    for (const Case& c : cases) {
      const std::string knn = knn_sql(c.source, c.k);
      const std::string scalar =
          "SELECT b.rowid, vec_distance_cosine(a.embedding, b.embedding) "
          "FROM v a, v b WHERE a.rowid = " +
          std::to_string(c.source) + " AND b.rowid % 97 = 3";
      for (const std::string& sql : {knn, scalar}) {
        auto mine = ours(db, sql);
        auto theirs = prebuilt(lib.file, lib.dir.path(), sql);
        if (sql == knn) {
          // A row without a distance is no one's neighbour here; the prebuilt library ranks it.
          EXPECT_TRUE(std::none_of(mine.begin(), mine.end(), [](const Match& m) {
            return std::isnan(m.distance);
          })) << sql;
          std::erase_if(theirs, [](const Match& m) { return std::isnan(m.distance); });
          if (c.source == 2001) {
            EXPECT_TRUE(mine.empty()) << sql;
            EXPECT_TRUE(theirs.empty()) << sql;
            continue;
          }
        }
        expect_same_neighbours(mine, theirs, sql);
        if (::testing::Test::HasFatalFailure()) return;
        if (sql == knn) expect_identical(mine, full_scan(lib.scanner, sql), sql);
        if (c.source == 1301 && sql == knn) {
          // The three identical vectors have equal distances in each build: their order is the
          // library's tie rule (within a chunk the later row first, then chunk by chunk).
          const std::vector<int64_t> all = {1601, 1301, 4601};
          const std::vector<int64_t> twins(all.begin(), all.begin() + std::min(c.k, 3));
          for (size_t i = 0; i < twins.size(); ++i) {
            EXPECT_EQ(mine[i].rowid, twins[i]) << sql << " at " << i;
            EXPECT_EQ(theirs[i].rowid, twins[i]) << sql << " at " << i;
          }
        }
        if (sql == knn && c.k == 4096) {
          // Every row with a distance, once some are deleted: fewer than k.
          EXPECT_EQ(mine.size(), pass == 0 ? 4096u : theirs.size()) << sql;
          if (pass == 1) EXPECT_LT(mine.size(), 4096u) << sql;
        }
      }
    }
  }
}

// Equal distances across the chunks that different threads scan: the order of one pass, chunk
// by chunk and within a chunk the later row first, however the threads share the chunks out.
TEST(VectorBuild, EqualDistancesComeInTheOrderOfOnePassOverTheChunks) {
  korvo::test::TempDir dir;
  auto conn = korvo::db::open_library((dir.path() / "ties.db").string());
  ASSERT_TRUE(conn.ok()) << conn.error();
  sqlite3* db = *conn;
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE w USING vec0 (embedding float[768] "
                         "distance_metric=cosine); BEGIN;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Two vectors, alternating: every distance is one of two values.
  const auto vectors = make_vectors();
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "INSERT INTO w (rowid, embedding) VALUES (?, ?)", -1, &ins, nullptr),
      SQLITE_OK);
  for (int64_t rowid = 1; rowid <= kVectors; ++rowid) {
    sqlite3_bind_int64(ins, 1, rowid);
    sqlite3_bind_blob(ins, 2, vectors[size_t(rowid % 2)].data(), kDims * 4, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  ASSERT_EQ(sqlite3_exec(db,
                         "COMMIT; DELETE FROM w WHERE rowid % 7 = 3; "
                         "PRAGMA wal_checkpoint(TRUNCATE);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);

  // Rows went in by rowid, 1024 to a chunk: the source's twins first, then the others.
  constexpr int64_t kChunk = 1024;
  std::vector<int64_t> expected;
  for (int64_t parity : {0, 1}) {
    for (int64_t chunk = 0; chunk * kChunk < kVectors; ++chunk) {
      for (int64_t rowid = std::min<int64_t>((chunk + 1) * kChunk, kVectors);
           rowid > chunk * kChunk; --rowid)
        if (rowid % 2 == parity && rowid % 7 != 3) expected.push_back(rowid);
    }
  }
  for (int k : {1500, 4096}) {
    const std::string sql =
        "SELECT rowid, distance FROM w WHERE embedding MATCH (SELECT embedding FROM w WHERE "
        "rowid = 2) AND k = " +
        std::to_string(k) + " ORDER BY distance";
    const std::vector<int64_t> want(expected.begin(),
                                    expected.begin() + std::min<size_t>(k, expected.size()));
    // Again and again, as the threads take the chunks in a different way each time.
    for (int run = 0; run < 20; ++run) {
      std::vector<int64_t> got;
      for (const Match& m : ours(db, sql)) got.push_back(m.rowid);
      ASSERT_EQ(got, want) << sql << ", run " << run;
    }
  }
  sqlite3_close_v2(db);
}

// The scan of a large table reads its shares through more connections to the same file; when
// the file can no longer be opened by its name, the statement's own connection reads them all,
// with the same answer. Under the cosine the copy in memory is read first from the file too.
void scans_when_the_file_cannot_be_opened_again(const std::string& metric) {
  korvo::test::TempDir dir;
  const fs::path file = dir.path() / "vectors.db";
  sqlite3* db = filled_library(file, metric);
  ASSERT_NE(db, nullptr);
  const std::string sql = knn_sql(1301, 101);
  const auto before = ours(db, sql);
  ASSERT_EQ(before.size(), 101u);
  sqlite3_close_v2(db);

  auto reopened = korvo::db::open_library(file.string());
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  db = *reopened;
  ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM v_chunks", nullptr, nullptr, nullptr),
            SQLITE_OK);
  fs::rename(file, dir.path() / "moved.db");
  const auto after = ours(db, sql);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].rowid, before[i].rowid) << i;
    EXPECT_EQ(after[i].distance, before[i].distance) << i;
  }
  sqlite3_close_v2(db);
}

TEST(VectorBuild, ScansThroughItsOwnConnectionWhenTheFileCannotBeOpenedAgain) {
  for (const char* metric : {"cosine", "l1"}) {
    SCOPED_TRACE(metric);
    scans_when_the_file_cannot_be_opened_again(metric);
  }
}

// A scan inside a read transaction answers from that transaction's rows, also where its helper
// connections, whose reads start later, see a commit that deleted a row and put another in its
// slot, and where the copy in memory was read before that commit.
void keeps_the_transactions_rows(const std::string& metric) {
  korvo::test::TempDir dir;
  const fs::path file = dir.path() / "vectors.db";
  sqlite3* db = filled_library(file, metric);
  ASSERT_NE(db, nullptr);
  auto writer = korvo::db::open_library(file.string());
  ASSERT_TRUE(writer.ok()) << writer.error();
  // Where a row's vector is kept: its chunk and offset.
  auto slot = [&](int64_t rowid) {
    std::pair<int64_t, int64_t> at{-1, -1};
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT chunk_id, chunk_offset FROM v_rowids WHERE rowid = ?", -1, &st,
                       nullptr);
    sqlite3_bind_int64(st, 1, rowid);
    if (sqlite3_step(st) == SQLITE_ROW)
      at = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
    sqlite3_finalize(st);
    return at;
  };
  const auto gone = slot(4990);  // in the last chunk, the one that takes new rows
  const std::string sql = knn_sql(1301, 101);
  const auto before = ours(db, sql);
  ASSERT_EQ(before.size(), 101u);

  ASSERT_EQ(sqlite3_exec(db, "BEGIN; SELECT count(*) FROM v_chunks;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Another connection replaces row 4990 by a twin of the query, which takes its slot.
  const auto twin = make_vectors()[1300];
  ASSERT_EQ(sqlite3_exec(*writer, "DELETE FROM v WHERE rowid = 4990", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(*writer, "INSERT INTO v (rowid, embedding) VALUES (9001, ?)", -1,
                               &ins, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(ins, 1, twin.data(), kDims * 4, SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(ins), SQLITE_DONE) << sqlite3_errmsg(*writer);
  sqlite3_finalize(ins);
  sqlite3_close_v2(*writer);

  const auto during = ours(db, sql);
  ASSERT_EQ(during.size(), before.size());
  for (size_t i = 0; i < during.size(); ++i) {
    EXPECT_EQ(during[i].rowid, before[i].rowid) << i;
    EXPECT_EQ(during[i].distance, before[i].distance) << i;
  }
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(slot(9001), gone);  // the premise: the new row sits where the deleted one was

  // Outside it, the new row is the query's twin (after 1601 and 1301 in earlier chunks).
  const auto after = ours(db, sql);
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after[2].rowid, 9001);
  EXPECT_TRUE(
      std::none_of(after.begin(), after.end(), [](const Match& m) { return m.rowid == 4990; }));
  sqlite3_close_v2(db);
}

TEST(VectorBuild, AScanKeepsItsTransactionsRowsWhenASlotIsRefilledMeanwhile) {
  for (const char* metric : {"cosine", "l1"}) {
    SCOPED_TRACE(metric);
    keeps_the_transactions_rows(metric);
  }
}

// The copy in memory answers only for the rows it was read from: after a write by the searching
// connection (committed, rolled back, or still open), by another connection and by another
// process, each search answers exactly as the full scan of the file does.
TEST(VectorBuild, TheCopyInMemoryNeverAnswersForRowsThatChanged) {
  korvo::test::TempDir dir;
  const fs::path file = dir.path() / "vectors.db";
  sqlite3* db = filled_library(file);
  ASSERT_NE(db, nullptr);
  auto other = korvo::db::open_library(file.string());
  ASSERT_TRUE(other.ok()) << other.error();
  auto scanner = korvo::db::open_library(file.string());
  ASSERT_TRUE(scanner.ok()) << scanner.error();
  const auto vectors = make_vectors();
  const auto& query = vectors[1300];  // rowid 1301, whose twins are 1601 and 4601
  std::vector<float> near = query;    // nearer than any row but the twins
  near[0] += 0.01f;
  const std::string sql = knn_sql(1301, 20);
  auto search = [&](const std::string& what) {
    const auto mine = ours(db, sql);
    expect_identical(mine, full_scan(*scanner, sql), what);
    return mine;
  };
  ASSERT_FALSE(has_row(search("at first"), 9001));  // the copy is read

  insert_vector(db, 9001, near);
  EXPECT_TRUE(has_row(search("after an insert of its own"), 9001));

  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE v SET embedding = (SELECT embedding FROM v WHERE rowid = 7) "
                         "WHERE rowid = 9001",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(has_row(search("after an update of its own in place"), 9001));

  insert_vector(*other, 9002, near);
  EXPECT_TRUE(has_row(search("after another connection's insert"), 9002));

  // Another process, through the prebuilt library.
  ASSERT_EQ(prebuilt(file, dir.path(), "DELETE FROM v WHERE rowid = 9002").size(), 0u);
  EXPECT_FALSE(has_row(search("after another process's delete"), 9002));

  // Rolled back: seen inside its transaction (where the file is read), gone after; also when the
  // transaction searched through the copy before its first write.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(has_row(ours(db, sql), 9003));
  insert_vector(db, 9003, near);
  EXPECT_TRUE(has_row(ours(db, sql), 9003));
  ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(has_row(search("after a rollback"), 9003));
  ASSERT_EQ(sqlite3_exec(db, "BEGIN; DELETE FROM v WHERE rowid = 1601;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(has_row(ours(db, sql), 1601));
  ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(has_row(search("after a rolled-back delete"), 1601));
  // An update in place leaves the row's slot, rowid and validity as they were: only its vector
  // tells.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  write_vector(db, "UPDATE v SET embedding = ?2 WHERE rowid = ?1", 7, near);
  EXPECT_TRUE(has_row(ours(db, sql), 7));
  ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(has_row(search("after a rolled-back update in place"), 7));

  sqlite3_close_v2(*scanner);
  sqlite3_close_v2(*other);
  sqlite3_close_v2(db);
}

// Rows whose distances lie closer together than the copy's coding can tell apart, rows of tiny
// and huge norms (beyond the range the coding bounds) and rows without a distance: through the
// copy the answer is still the full scan's, bit for bit, at every k.
TEST(VectorBuild, TheCopysBoundsKeepEveryNeighbour) {
  korvo::test::TempDir dir;
  const fs::path file = dir.path() / "close.db";
  auto conn = korvo::db::open_library(file.string());
  ASSERT_TRUE(conn.ok()) << conn.error();
  sqlite3* db = *conn;
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE v USING vec0 (embedding float[768] "
                         "distance_metric=cosine); BEGIN;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto vectors = make_vectors();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const std::vector<float> zero(kDims, 0.0f);
  for (int64_t rowid = 1; rowid <= 3000; ++rowid) {
    std::vector<float> v = vectors[size_t(rowid) % 7];  // seven groups of near-equal rows
    const float spread = rowid % 3 == 0 ? 1e-6f : 1e-3f;
    for (float& x : v) x += spread * u(rng);
    if (rowid % 50 == 1)
      for (float& x : v) x *= 1e-12f;  // a norm below the coding's range
    if (rowid % 50 == 2)
      for (float& x : v) x *= 1e12f;  // and above it
    if (rowid % 97 == 0) v = zero;
    insert_vector(db, rowid, v);
  }
  ASSERT_EQ(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto scanner = korvo::db::open_library(file.string());
  ASSERT_TRUE(scanner.ok()) << scanner.error();
  for (int64_t source : {1, 2, 3, 8, 51, 52}) {
    for (int k : {1, 5, 101, 429, 1500, 4096}) {
      const std::string sql = knn_sql(source, k);
      expect_identical(ours(db, sql), full_scan(*scanner, sql), sql);
      if (::testing::Test::HasFatalFailure()) break;
    }
  }
  sqlite3_close_v2(*scanner);
  sqlite3_close_v2(db);
}

// A `distance <= x` constraint, which the scan also applies: the rows the same query gives
// without it, less the farther ones, through the copy and through the file, with the cap at a
// row's own distance (kept), just below it (dropped), at twins' equal distances, as a whole
// number, as a text that the column's affinity reads as a number, and as values that SQL
// compares otherwise (a text that is no number and a blob, which every distance is below, and
// NULL, which none is) or that no double holds exactly.
TEST(VectorBuild, ADistanceCapKeepsTheRowsOfTheQueryWithoutIt) {
  ScannedLibrary lib;
  ASSERT_NE(lib.db, nullptr);
  ASSERT_NE(lib.scanner, nullptr);
  sqlite3* db = lib.db;
  auto literal = [](double d) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", d);
    return std::string(text);
  };
  for (int64_t source : {42, 1301, 1030}) {
    for (int k : {3, 101, 4096}) {
      const std::string knn = knn_sql(source, k);
      const auto all = ours(db, knn);
      ASSERT_GE(all.size(), 3u) << knn;
      const double middle = all[all.size() / 2].distance;
      const double twins = all[1].distance;
      struct Cap {
        std::string sql;
        std::function<bool(double)> keeps;
      };
      const std::vector<Cap> caps = {
          {literal(middle), [&](double d) { return d <= middle; }},
          {literal(std::nextafter(middle, -1.0)), [&](double d) { return d < middle; }},
          {literal(twins), [&](double d) { return d <= twins; }},
          {"0.2", [](double d) { return d <= 0.2; }},
          {"1", [](double d) { return d <= 1; }},
          {"0", [](double d) { return d <= 0; }},
          {"'0.1'", [](double d) { return d <= 0.1; }},
          {"'near'", [](double) { return true; }},
          {"X'00'", [](double) { return true; }},
          {"NULL", [](double) { return false; }},
          {"9007199254740993", [](double) { return true; }},
      };
      for (const Cap& cap : caps) {
        const std::string sql = knn.substr(0, knn.find(" ORDER BY")) +
                                " AND distance <= " + cap.sql + " ORDER BY distance";
        std::vector<Match> expected;
        std::copy_if(all.begin(), all.end(), std::back_inserter(expected),
                     [&](const Match& m) { return cap.keeps(m.distance); });
        expect_identical(ours(db, sql), expected, sql);
        expect_identical(full_scan(lib.scanner, sql), expected, sql + " (file)");
        if (::testing::Test::HasFatalFailure()) break;
      }
    }
  }
}

// The codes' dot product, whichever instructions the CPU gives it, is the plain sum: at the
// codes' extremes, of random codes, and at lengths that leave a tail after the wide steps.
TEST(VectorBuild, TheCodesDotProductIsExact) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> code(-127, 127);
  for (size_t n : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(100), size_t(768)}) {
    for (int fill = 0; fill < 3; ++fill) {
      std::vector<int8_t> a(n);
      std::vector<int16_t> b(n);
      int64_t expected = 0;
      for (size_t i = 0; i < n; ++i) {
        a[i] = int8_t(fill == 0 ? 127 : fill == 1 ? (i % 2 ? -127 : 127) : code(rng));
        b[i] = int16_t(fill == 0 ? 127 : fill == 1 ? -127 : code(rng));
        expected += int64_t(a[i]) * b[i];
      }
      EXPECT_EQ(korvo_vec_dot_codes(a.data(), b.data(), n), expected)
          << "n " << n << ", fill " << fill;
    }
  }
}

// The other element types and metrics, partitions, metadata constraints and rowid lists: the
// scan takes their candidates and distances from the extension, on the large tables through
// its threads too.
TEST(VectorBuild, FiltersTypesAndMetricsAnswerAsThePrebuiltLibrary) {
  korvo::test::TempDir dir;
  const fs::path file = dir.path() / "vectors.db";
  sqlite3* db = filled_library(file);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(sqlite3_exec(
                db,
                "CREATE VIRTUAL TABLE w USING vec0 (grp integer partition key, embedding "
                "float[768], tag integer, name text); "
                "CREATE VIRTUAL TABLE x USING vec0 (embedding float[768] distance_metric=l1); "
                "CREATE VIRTUAL TABLE q USING vec0 (embedding int8[768] distance_metric=cosine); "
                "CREATE VIRTUAL TABLE b USING vec0 (embedding bit[768]); BEGIN; "
                "INSERT INTO w (rowid, grp, embedding, tag, name) "
                "SELECT rowid, rowid % 2, embedding, rowid % 10, 'n' || (rowid % 3) FROM v; "
                "INSERT INTO x (rowid, embedding) SELECT rowid, embedding FROM v; "
                "INSERT INTO q (rowid, embedding) "
                "SELECT rowid, vec_quantize_int8(embedding, 'unit') FROM v WHERE rowid != 2001; "
                "INSERT INTO b (rowid, embedding) SELECT rowid, vec_quantize_binary(embedding) "
                "FROM v; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);",
                nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);

  struct Case {
    const char* table;
    const char* query;  // of rowid 1301, whose two twins have equal distances
    int k;
    const char* where;
  };
  const char* source = "(SELECT embedding FROM v WHERE rowid = 1301)";
  const char* int8 = "vec_quantize_int8((SELECT embedding FROM v WHERE rowid = 1301), 'unit')";
  const char* bits = "vec_quantize_binary((SELECT embedding FROM v WHERE rowid = 1301))";
  const Case cases[] = {
      {"w", source, 50, ""},             // euclidean, both partitions
      {"w", source, 50, "AND grp = 1"},  // one partition
      {"w", source, 30, "AND tag = 1"},  // a metadata column
      {"w", source, 30, "AND tag >= 7 AND name = 'n1'"},
      {"w", source, 20, "AND grp = 0 AND rowid IN (SELECT rowid FROM v WHERE rowid % 9 = 2)"},
      {"v", source, 101, "AND rowid IN (SELECT rowid FROM v WHERE rowid % 4 != 1)"},
      {"v", source, 10, "AND rowid IN (1301, 4601, 9999)"},  // a rowid without a row
      {"x", source, 40, ""},                                 // manhattan
      {"q", int8, 40, ""},                                   // bytes under the cosine
      {"b", bits, 300, ""},  // hamming: whole numbers, many equal, cut by k
  };
  for (const Case& c : cases) {
    const std::string sql =
        std::string("SELECT rowid, distance FROM ") + c.table + " WHERE embedding MATCH " +
        c.query + " AND k = " + std::to_string(c.k) + " " + c.where + " ORDER BY distance";
    const auto mine = ours(db, sql);
    auto theirs = prebuilt(file, dir.path(), sql);
    expect_same_neighbours(mine, theirs, sql);
  }
  sqlite3_close_v2(db);
}

}  // namespace
