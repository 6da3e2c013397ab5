// The vector extension's k-nearest scan (see vec_scan.h). Built twice: into the programs, where
// SQLite is linked in, and into the loadable build of the extension, where every SQLite call
// goes through the host's table of routines.
#ifdef KORVO_VEC_LOADABLE
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT3
#else
#include <sqlite3.h>
#endif

#include "db/vec_scan.h"

#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "db/vec_kernels.h"

// A large table's chunks are scanned by several threads, each reading vectors through its own
// read-only connection to the same file: one thread reading the memory map is held back by its
// page-table walks, while memory serves several readers at once.
#define MAX_WORKERS 8

// Vectors read per block: 8 of 768 floats fill half the first-level cache.
#define BLOCK_VECTORS 8

// One thread per this many bytes of vectors: on a smaller table, waking threads and starting
// their read transactions costs more than they save, the more so on a busy machine.
#define BYTES_PER_THREAD (8 << 20)

// A table of float vectors under the cosine metric whose copy (the vectors, a byte per value
// and three numbers per row) takes at most this much keeps that copy in memory between scans, on
// each connection that searches it (the library searches through one); 16,384 rows of 768
// values. A larger one is read from the file in full each time.
#define CODES_MAX_BYTES (64 << 20)

// Codes per thread of the first pass (four threads for 10,000 rows of 768 values). On an idle
// machine a search took 2.2-2.3 ms with four, 2.5-2.6 with two and 2.4 with eight; on a busy
// one, where each thread waking costs tens of microseconds, two did better than four.
#define CODES_BYTES_PER_THREAD (2 << 20)

// What bounds one row's cosine distance through its codes: the scale over the vector's norm,
// and the norms of the coded vector and of the coding's error over it. A NaN scale marks a row
// whose distance only the kernel gives (a value not finite, or a norm out of the range where
// the bound holds).
struct row_bound {
  double scale;
  double coded;
  double error;
};

// One chunk's rows as the connection read them, and quantised.
struct coded_chunk {
  int64_t id;
  int valid;                 // read at the copy's data version; else its memory waits for reuse
  float* vectors;            // chunk_size rows of dimensions values, mapped
  size_t size;               // of the mapping
  int8_t* codes;             // chunk_size rows of dimensions codes, in the same allocation
  struct row_bound* bounds;  // chunk_size, after the codes
};

// The quantised rows of the chunks the connection has scanned, in chunk order, valid while the
// file's data version is the one they were read at. A write to the file, by this connection or
// another, changes it when it commits; this connection's uncommitted rows never enter the copy
// (a scan in a write transaction reads the file), so the copy is never one a rollback took back.
struct coded_rows {
  const char* vectors_table;  // whose rows: the extension's name, fixed for the table's life
  int32_t chunk_size;
  size_t dimensions;
  unsigned data_version;
  struct coded_chunk* at;
  int count;
  int capacity;
  int64_t bytes;
};

struct korvo_vec_table {
  sqlite3* conn[MAX_WORKERS - 1];
  int64_t mmap_size[MAX_WORKERS - 1];  // each one's memory map setting, once set
  struct coded_rows coded;
};

static void coded_clear(struct coded_rows* c) {
  for (int i = 0; i < c->count; i++)
    if (c->at[i].vectors) munmap(c->at[i].vectors, c->at[i].size);
  sqlite3_free(c->at);
  memset(c, 0, sizeof(*c));
}

// No chunk of the copy answers any more; their memory is kept, as the next scan reads the same
// chunks again and fresh memory costs a page fault per page.
static void coded_invalidate(struct coded_rows* c) {
  for (int i = 0; i < c->count; i++) c->at[i].valid = 0;
}

void korvo_vec_table_free(korvo_vec_table* table) {
  if (!table) return;
  for (int i = 0; i < MAX_WORKERS - 1; i++) sqlite3_close_v2(table->conn[i]);
  coded_clear(&table->coded);
  sqlite3_free(table);
}

void korvo_vec_table_changed(korvo_vec_table* table) {
  if (table) coded_invalidate(&table->coded);
}

static void set_error(sqlite3_vtab* vtab, const char* format, ...) {
  va_list args;
  sqlite3_free(vtab->zErrMsg);
  va_start(args, format);
  vtab->zErrMsg = sqlite3_vmprintf(format, args);
  va_end(args);
}

static int bit_get(const uint8_t* bitmap, int32_t i) {
  return (bitmap[i / 8] >> (i % 8)) & 1;
}

static void bit_clear(uint8_t* bitmap, int32_t i) {
  bitmap[i / 8] &= (uint8_t) ~(1u << (i % 8));
}

static int64_t min64(int64_t a, int64_t b) {
  return a < b ? a : b;
}

// One chunk's candidates (validity, rowid filter and the extension's filter applied) and
// rowids, gathered by the statement's own connection before any vector is read.
struct chunk {
  int64_t id;
  int64_t* rowids;                  // chunk_size
  uint8_t* validity;                // chunk_size bits, in the same allocation after the rowids
  uint8_t* candidates;              // chunk_size bits, after the validity
  const struct coded_chunk* coded;  // the table's quantised copy, or NULL
};

struct chunks {
  struct chunk* at;
  int count;
  int capacity;
};

static void chunks_free(struct chunks* c) {
  for (int i = 0; i < c->count; i++) sqlite3_free(c->at[i].rowids);
  sqlite3_free(c->at);
}

static int rowid_wanted(const korvo_vec_knn_query* q, int64_t rowid) {
  size_t lo = 0, hi = q->rowids_count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (q->rowids[mid] < rowid)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < q->rowids_count && q->rowids[lo] == rowid;
}

// Steps through the chunks statement, keeping each chunk's rowids and candidates.
static int chunks_gather(const korvo_vec_knn_query* q, sqlite3_vtab* vtab, struct chunks* out) {
  const int32_t n = q->chunk_size;
  for (;;) {
    int rc = sqlite3_step(q->chunks);
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) {
      set_error(vtab, "chunks iter error");
      return SQLITE_ERROR;
    }
    const int64_t id = sqlite3_column_int64(q->chunks, 0);
    const uint8_t* validity = sqlite3_column_blob(q->chunks, 1);
    const int64_t validity_bytes = sqlite3_column_bytes(q->chunks, 1);
    if (validity_bytes != n / 8) {
      set_error(vtab, "chunk validity size doesn't match - expected %lld, found %lld",
                (long long)(n / 8), (long long)validity_bytes);
      return SQLITE_ERROR;
    }
    const int64_t* rowids = sqlite3_column_blob(q->chunks, 2);
    const int64_t rowids_bytes = sqlite3_column_bytes(q->chunks, 2);
    if (rowids_bytes != (int64_t)(n * sizeof(int64_t))) {
      set_error(vtab, "chunk rowids size doesn't match - expected %lld, found %lld",
                (long long)(n * sizeof(int64_t)), (long long)rowids_bytes);
      return SQLITE_ERROR;
    }

    if (out->count == out->capacity) {
      int capacity = out->capacity ? 2 * out->capacity : 64;
      struct chunk* grown = sqlite3_realloc64(out->at, capacity * sizeof(*grown));
      if (!grown) return SQLITE_NOMEM;
      out->at = grown;
      out->capacity = capacity;
    }
    struct chunk* c = &out->at[out->count];
    c->id = id;
    c->coded = NULL;
    c->rowids = sqlite3_malloc64(rowids_bytes + 2 * (n / 8));
    if (!c->rowids) return SQLITE_NOMEM;
    c->validity = (uint8_t*)(c->rowids + n);
    c->candidates = c->validity + n / 8;
    out->count++;
    memcpy(c->rowids, rowids, rowids_bytes);
    memcpy(c->validity, validity, n / 8);
    memcpy(c->candidates, validity, n / 8);
    if (q->rowids) {
      for (int32_t i = 0; i < n; i++)
        if (bit_get(c->candidates, i) && !rowid_wanted(q, c->rowids[i]))
          bit_clear(c->candidates, i);
    }
    if (q->filter) {
      rc = q->filter(q->filter_context, id, c->candidates);
      if (rc != SQLITE_OK) return rc;
    }
  }
}

// A vector's coding (korvo_vec_quantise): its scale, its norm, the coded vector's norm and the
// norm of the difference.
struct coding {
  float scale;
  double norm;
  double coded;
  double error;
};

static int quantise(const float* v, size_t n, int8_t* codes8, int16_t* codes16,
                    struct coding* out) {
  return korvo_vec_quantise(v, n, codes8, codes16, &out->scale, &out->norm, &out->coded,
                            &out->error);
}

// The index of chunk `id` in the copy, or where it would go.
static int coded_find(const struct coded_rows* c, int64_t id) {
  int lo = 0, hi = c->count;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (c->at[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The bytes of one chunk's copy: vectors, codes and bounds.
static size_t coded_bytes(const korvo_vec_knn_query* q) {
  const size_t n = (size_t)q->chunk_size;
  return ((n * q->vector_bytes + n * q->dimensions + 7) & ~(size_t)7) +
         n * sizeof(struct row_bound);
}

static void code_row(const korvo_vec_knn_query* q, struct coded_chunk* c, int32_t r) {
  struct coding coding;
  struct row_bound* b = &c->bounds[r];
  int8_t* codes = c->codes + (size_t)r * q->dimensions;
  if (quantise(c->vectors + (size_t)r * q->dimensions, q->dimensions, codes, NULL, &coding)) {
    b->scale = coding.scale / coding.norm;
    b->coded = coding.coded / coding.norm;
    b->error = coding.error / coding.norm;
  } else {
    memset(codes, 0, q->dimensions);
    b->scale = NAN;
    b->coded = b->error = 0;
  }
}

// Rows compared per step when a chunk is read again.
#define REREAD_ROWS 32

// A chunk's rows read through the statement's connection, in its snapshot, and coded, into the
// chunk's memory (allocated when it has none); 0 when they cannot be, and the scan reads the
// file as without a copy. A chunk read before is compared row by row, and only the rows that
// changed are coded again: most commits leave most chunks as they were.
static int coded_read(const korvo_vec_knn_query* q, struct coded_chunk* out) {
  const int32_t n = q->chunk_size;
  const size_t d = q->dimensions;
  const size_t row_bytes = q->vector_bytes;
  const int64_t vectors_bytes = (int64_t)n * (int64_t)row_bytes;
  sqlite3_blob* blob = NULL;
  out->valid = 0;
  const int again = out->vectors != NULL;
  if (!again) {
    // Mapped with its pages present: faulting them in one at a time costs several times more.
    const size_t size = (coded_bytes(q) + 4095) & ~(size_t)4095;
    void* mapped =
        mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapped == MAP_FAILED) return 0;
    out->vectors = mapped;
    out->size = size;
    out->codes = (int8_t*)((char*)out->vectors + vectors_bytes);
    out->bounds = (struct row_bound*)((char*)out->vectors +
                                      ((vectors_bytes + (size_t)n * d + 7) & ~(size_t)7));
    // Until coded, a row's distance is the kernel's alone.
    for (int32_t r = 0; r < n; r++) out->bounds[r].scale = NAN;
  }
  char* scratch = again ? sqlite3_malloc64(REREAD_ROWS * row_bytes) : NULL;
  int rc = again && !scratch ? SQLITE_NOMEM : SQLITE_OK;
  if (rc == SQLITE_OK)
    rc = sqlite3_blob_open(q->db, q->schema, q->vectors_table, "vectors", out->id, 0, &blob);
  if (rc == SQLITE_OK && sqlite3_blob_bytes(blob) != vectors_bytes) rc = SQLITE_CORRUPT;
  if (rc == SQLITE_OK && !again) {
    rc = sqlite3_blob_read(blob, out->vectors, (int)vectors_bytes, 0);
    for (int32_t r = 0; r < n && rc == SQLITE_OK; r++) code_row(q, out, r);
  }
  for (int32_t start = 0; again && start < n && rc == SQLITE_OK; start += REREAD_ROWS) {
    const int32_t rows = n - start < REREAD_ROWS ? n - start : REREAD_ROWS;
    rc = sqlite3_blob_read(blob, scratch, (int)(rows * row_bytes), (int)(start * row_bytes));
    for (int32_t r = 0; r < rows && rc == SQLITE_OK; r++) {
      char* kept = (char*)out->vectors + (size_t)(start + r) * row_bytes;
      if (memcmp(kept, scratch + (size_t)r * row_bytes, row_bytes) == 0) continue;
      memcpy(kept, scratch + (size_t)r * row_bytes, row_bytes);
      code_row(q, out, start + r);
    }
  }
  sqlite3_blob_close(blob);
  sqlite3_free(scratch);
  if (rc != SQLITE_OK) return 0;
  out->valid = 1;
  return 1;
}

// Points each chunk at the table's quantised copy of its rows, coding the ones it lacks; 0 when
// the copy cannot answer for this statement, and the chunks are read from the file.
static int coded_attach(struct coded_rows* c, const korvo_vec_knn_query* q, struct chunks* chunks) {
  const int64_t chunk_bytes = (int64_t)coded_bytes(q);
  if ((int64_t)chunks->count * chunk_bytes > CODES_MAX_BYTES) return 0;
  // This connection's own uncommitted rows: a rollback would take them back with the data
  // version unchanged.
  if (sqlite3_txn_state(q->db, q->schema) == SQLITE_TXN_WRITE) return 0;
  unsigned version = 0;
  if (sqlite3_file_control(q->db, q->schema, SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
    return 0;
  if (c->at && (c->vectors_table != q->vectors_table || c->chunk_size != q->chunk_size ||
                c->dimensions != q->dimensions))
    coded_clear(c);
  else if (c->data_version != version)
    coded_invalidate(c);
  c->data_version = version;
  c->vectors_table = q->vectors_table;
  c->chunk_size = q->chunk_size;
  c->dimensions = q->dimensions;
  for (int i = 0; i < chunks->count; i++) {
    const int64_t id = chunks->at[i].id;
    int at = coded_find(c, id);
    if (at == c->count || c->at[at].id != id) {
      // Full with other partitions' chunks, kept from earlier scans.
      if (c->bytes + chunk_bytes > CODES_MAX_BYTES) goto detach;
      if (c->count == c->capacity) {
        int capacity = c->capacity ? 2 * c->capacity : 16;
        struct coded_chunk* grown = sqlite3_realloc64(c->at, capacity * sizeof(*grown));
        if (!grown) goto detach;
        c->at = grown;
        c->capacity = capacity;
      }
      memmove(&c->at[at + 1], &c->at[at], (c->count - at) * sizeof(*c->at));
      memset(&c->at[at], 0, sizeof(*c->at));
      c->at[at].id = id;
      c->count++;
      c->bytes += chunk_bytes;
    }
    if (!c->at[at].valid && !coded_read(q, &c->at[at])) goto detach;
  }
  // Only now: the array moves while it grows.
  for (int i = 0; i < chunks->count; i++)
    chunks->at[i].coded = &c->at[coded_find(c, chunks->at[i].id)];
  return 1;

detach:
  for (int i = 0; i < chunks->count; i++) chunks->at[i].coded = NULL;
  return 0;
}

// A scan of chunks: the connection the vectors are read through, scratch space and the running
// top k of the chunks scanned so far.
struct scan {
  const korvo_vec_knn_query* q;
  float query_norm_sq;  // cosine of floats only
  sqlite3* db;
  const char* schema;
  sqlite3_vtab* report;  // where errors go: the statement's own thread only, NULL elsewhere

  void* block;  // BLOCK_VECTORS vectors
  float* chunk_distances;
  uint8_t* candidates;
  int32_t* chunk_top;
  int64_t* tmp_rowids;
  int64_t* chunk_rowids;  // a helper thread's reading of a chunk's rowids
  sqlite3_blob* validity_blob;
  sqlite3_blob* rowids_blob;
  sqlite3_blob* vectors_blob;  // moved from chunk to chunk: opening one compiles a program
  float* tmp_distances;
  int32_t* tmp_chunks;
  int64_t* top_rowids;
  float* top_distances;
  int32_t* top_chunks;  // the index of each entry's chunk
  int64_t used;
};

// The blobs are open for reading only, so closing them cannot fail.
static void scan_close_blobs(struct scan* s) {
  sqlite3_blob_close(s->validity_blob);
  sqlite3_blob_close(s->rowids_blob);
  sqlite3_blob_close(s->vectors_blob);
  s->validity_blob = s->rowids_blob = s->vectors_blob = NULL;
}

static void scan_free(struct scan* s) {
  scan_close_blobs(s);
  sqlite3_free(s->block);
  sqlite3_free(s->chunk_distances);
  sqlite3_free(s->candidates);
  sqlite3_free(s->chunk_top);
  sqlite3_free(s->tmp_rowids);
  sqlite3_free(s->chunk_rowids);
  sqlite3_free(s->tmp_distances);
  sqlite3_free(s->top_rowids);
  sqlite3_free(s->top_distances);
  sqlite3_free(s->tmp_chunks);
  sqlite3_free(s->top_chunks);
  s->tmp_chunks = s->top_chunks = NULL;
  s->block = NULL;
  s->chunk_distances = s->tmp_distances = s->top_distances = NULL;
  s->candidates = NULL;
  s->chunk_top = NULL;
  s->tmp_rowids = s->top_rowids = s->chunk_rowids = NULL;
  s->used = 0;
}

static int scan_alloc(struct scan* s) {
  const int64_t k = s->q->k;
  const int64_t n = s->q->chunk_size;
  s->block = sqlite3_malloc64(BLOCK_VECTORS * s->q->vector_bytes);
  s->chunk_distances = sqlite3_malloc64(n * sizeof(float));
  s->candidates = sqlite3_malloc64(n / 8);
  s->chunk_top = sqlite3_malloc64(k * sizeof(int32_t));
  s->tmp_rowids = sqlite3_malloc64(k * sizeof(int64_t));
  s->chunk_rowids = sqlite3_malloc64(n * sizeof(int64_t));
  s->tmp_distances = sqlite3_malloc64(k * sizeof(float));
  s->top_rowids = sqlite3_malloc64(k * sizeof(int64_t));
  s->top_distances = sqlite3_malloc64(k * sizeof(float));
  s->tmp_chunks = sqlite3_malloc64(k * sizeof(int32_t));
  s->top_chunks = sqlite3_malloc64(k * sizeof(int32_t));
  s->used = 0;
  if (!s->block || !s->chunk_distances || !s->candidates || !s->chunk_top || !s->tmp_rowids ||
      !s->chunk_rowids || !s->tmp_distances || !s->top_rowids || !s->top_distances ||
      !s->tmp_chunks || !s->top_chunks) {
    scan_free(s);
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

// Merges b's first b_count entries into the scan's top k: with `b_index`, entries of the one
// chunk `b_chunk` in the order of b_index; without, a whole list whose entries carry their
// chunks in `b_chunks`. Of equal distances the earlier chunk comes first, the scan's own entry
// within one chunk: the order of one pass over the chunks.
static void scan_merge(struct scan* s, const float* b, const int64_t* b_rowids,
                       const int32_t* b_index, int32_t b_chunk, const int32_t* b_chunks,
                       int64_t b_count) {
  const int64_t k = s->q->k;
  int64_t ia = 0, ib = 0, used = 0;
  for (; used < k && (ia < s->used || ib < b_count); used++) {
    const int64_t j = ib < b_count ? (b_index ? b_index[ib] : ib) : 0;
    const int32_t chunk = ib >= b_count ? 0 : b_index ? b_chunk : b_chunks[j];
    if (ib >= b_count ||
        (ia < s->used && (s->top_distances[ia] < b[j] ||
                          (s->top_distances[ia] == b[j] && s->top_chunks[ia] <= chunk)))) {
      s->tmp_distances[used] = s->top_distances[ia];
      s->tmp_chunks[used] = s->top_chunks[ia];
      s->tmp_rowids[used] = s->top_rowids[ia++];
    } else {
      s->tmp_distances[used] = b[j];
      s->tmp_chunks[used] = chunk;
      s->tmp_rowids[used] = b_rowids[j];
      ib++;
    }
  }
  memcpy(s->top_distances, s->tmp_distances, used * sizeof(float));
  memcpy(s->top_chunks, s->tmp_chunks, used * sizeof(int32_t));
  memcpy(s->top_rowids, s->tmp_rowids, used * sizeof(int64_t));
  s->used = used;
}

// True when a distance (or the lower end of its interval) lies past the query's cap; a NaN never
// does.
static int past_cap(const korvo_vec_knn_query* q, double distance) {
  return q->capped && distance > q->max_distance;
}

// Keeps row i's distance as a candidate of its chunk, or drops the row. A vector without a
// direction (all zero, or holding NaN) has no cosine distance: it is no one's neighbour, and
// must not take a place ahead of real ones. Once the top k is full, a row no nearer than its
// last one cannot enter it (equal distances already in it come first). Nor can a row past the
// query's cap.
static void keep(struct scan* s, int32_t i, float distance, const float* threshold) {
  if (isnan(distance) || (threshold && !(distance < *threshold)) || past_cap(s->q, distance)) {
    bit_clear(s->candidates, i);
    return;
  }
  s->chunk_distances[i] = distance;
}

// Keeps rows i and j of a chunk of float vectors under the cosine metric, computed together.
static void keep_pair(struct scan* s, int32_t i, int32_t j, const char* x, const char* y,
                      const float* threshold) {
  float ri, rj;
  korvo_vec_cosine_pair((const float*)x, (const float*)y, s->q->query, s->q->dimensions,
                        s->query_norm_sq, &ri, &rj);
  keep(s, i, ri, threshold);
  keep(s, j, rj, threshold);
}

// Merges the nearest of chunk `index`'s kept rows into the top k. No candidate left has a NaN
// distance, so the kernel's selection always answers.
static int merge_chunk(struct scan* s, const struct chunk* c, int32_t index) {
  const int32_t n = s->q->chunk_size;
  int32_t used = 0;
  if (!korvo_vec_top_k(s->chunk_distances, n, s->candidates, s->chunk_top,
                       (int32_t)min64(s->q->k, n), &used))
    return SQLITE_INTERNAL;
  scan_merge(s, s->chunk_distances, c->rowids, s->chunk_top, index, NULL, used);
  return SQLITE_OK;
}

// Reads `bytes` of a chunk's column into `into` through a handle kept for the share.
static int chunk_read(struct scan* s, sqlite3_blob** blob, const char* column, int64_t chunk_id,
                      void* into, int bytes) {
  int rc = *blob
               ? sqlite3_blob_reopen(*blob, chunk_id)
               : sqlite3_blob_open(s->db, s->schema, s->q->chunks_table, column, chunk_id, 0, blob);
  if (rc != SQLITE_OK) return rc;
  if (sqlite3_blob_bytes(*blob) != bytes) return SQLITE_CORRUPT;
  return sqlite3_blob_read(*blob, into, bytes, 0);
}

// Whether a helper thread's connection sees the chunk holding the rows that the statement's
// connection saw. Its read transaction starts later: a commit in between may have deleted a
// row and put another in its slot, whose vector would be taken for the first row's. Then the
// share is scanned again by the statement's connection.
static int chunk_unchanged(struct scan* s, const struct chunk* c) {
  const int32_t n = s->q->chunk_size;
  int rc = chunk_read(s, &s->validity_blob, "validity", c->id, s->candidates, n / 8);
  if (rc == SQLITE_OK) {
    rc = chunk_read(s, &s->rowids_blob, "rowids", c->id, s->chunk_rowids,
                    (int)(n * sizeof(int64_t)));
  }
  if (rc != SQLITE_OK) return rc;
  if (memcmp(s->candidates, c->validity, n / 8) != 0 ||
      memcmp(s->chunk_rowids, c->rowids, n * sizeof(int64_t)) != 0)
    return SQLITE_ABORT;
  return SQLITE_OK;
}

// Computes the distances of the candidates of chunk `index` and merges its nearest into the top
// k. With `prune`, rows that cannot enter the top k are skipped, which needs every entry of the
// top k to come from an earlier chunk: each thread takes its chunks in increasing order.
static int scan_chunk(struct scan* s, const struct chunks* chunks, int32_t index, int prune) {
  const struct chunk* c = &chunks->at[index];
  const korvo_vec_knn_query* q = s->q;
  const int32_t n = q->chunk_size;
  const int64_t vector_bytes = (int64_t)q->vector_bytes;

  if (!s->report) {
    int rc = chunk_unchanged(s, c);
    if (rc != SQLITE_OK) return rc;
  }
  int rc = s->vectors_blob ? sqlite3_blob_reopen(s->vectors_blob, c->id)
                           : sqlite3_blob_open(s->db, s->schema, q->vectors_table, "vectors", c->id,
                                               0, &s->vectors_blob);
  sqlite3_blob* const blob = s->vectors_blob;
  if (rc != SQLITE_OK) {
    if (s->report)
      set_error(s->report, "could not open vectors blob for chunk %lld", (long long)c->id);
    return SQLITE_ERROR;
  }
  const int64_t bytes = sqlite3_blob_bytes(blob);
  if (bytes != n * vector_bytes) {
    if (s->report)
      set_error(s->report, "vectors blob size doesn't match - expected %lld, found %lld",
                (long long)(n * vector_bytes), (long long)bytes);
    return SQLITE_ERROR;
  }

  memset(s->chunk_distances, 0, n * sizeof(float));
  memcpy(s->candidates, c->candidates, n / 8);

  // The vectors are read a few at a time, each block's distances computed while it is still in
  // the first-level cache: a chunk read whole would go through memory twice, and small blocks
  // let the computing overlap the reading of the next pages. Blocks without a candidate are
  // not read.
  int32_t block_start = -1;
  int32_t block_count = 0;
  // Once the top k is full, only rows nearer than its last one can still enter it.
  const float* threshold = prune && s->used == q->k ? &s->top_distances[q->k - 1] : NULL;
  for (int32_t i = 0; i < n; i++) {
    if (!bit_get(s->candidates, i)) continue;
    if (block_start < 0 || i >= block_start + BLOCK_VECTORS) {
      block_start = i - i % BLOCK_VECTORS;
      block_count = (int32_t)min64(BLOCK_VECTORS, n - block_start);
      rc = sqlite3_blob_read(blob, s->block, (int)(block_count * vector_bytes),
                             (int)(block_start * vector_bytes));
      if (rc != SQLITE_OK) {
        if (s->report) set_error(s->report, "vectors blob read error for %lld", (long long)c->id);
        return SQLITE_ERROR;
      }
    }
    const char* row = (const char*)s->block + (i - block_start) * vector_bytes;

    if (q->cosine_float) {
      // The block's next candidate is computed together with this one.
      int32_t j = i + 1;
      while (j < block_start + block_count && !bit_get(s->candidates, j)) j++;
      if (j < block_start + block_count) {
        const char* other = (const char*)s->block + (j - block_start) * vector_bytes;
        keep_pair(s, i, j, row, other, threshold);
        i = j;
        continue;
      }
    }
    keep(s, i, q->distance(row, q->query, q->column), threshold);
  }

  return merge_chunk(s, c, index);
}

// The chunks still to scan: each thread takes the next one left until none is, so a thread that
// the machine runs late takes fewer.
struct shared {
  const struct chunks* chunks;
  atomic_int next;
};

// Scans chunks taken from `shared` until none is left; on a failure, *failed is its chunk.
static int scan_taken(struct scan* s, struct shared* shared, int32_t* failed) {
  int rc = SQLITE_OK;
  for (;;) {
    const int32_t i = atomic_fetch_add_explicit(&shared->next, 1, memory_order_relaxed);
    if (i >= shared->chunks->count) break;
    rc = scan_chunk(s, shared->chunks, i, 1);
    if (rc != SQLITE_OK) {
      *failed = i;
      break;
    }
  }
  scan_close_blobs(s);
  return rc;
}

// A helper thread and the connection it reads through, which it opens when the table has none
// yet.
struct worker {
  struct scan scan;
  struct shared* shared;
  const char* filename;
  const char* vfs;
  int64_t mmap_size;
  sqlite3* reader;
  int reader_kept;           // from an earlier scan, with this memory map setting:
  int64_t reader_mmap_size;  // its pragma is not run again
  pthread_t thread;
  int started;
  int rc;
  int32_t failed;  // the chunk it could not scan, or -1
};

static void* worker_run(void* arg) {
  struct worker* w = arg;
  w->rc = SQLITE_OK;
  if (!w->reader) {
    // Read-only: a file that has gone from its path is not created anew, and the chunks are
    // left to the other threads.
    w->rc = sqlite3_open_v2(w->filename, &w->reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            w->vfs);
    if (w->rc == SQLITE_OK) sqlite3_busy_timeout(w->reader, 5000);
  }
  if (w->rc == SQLITE_OK && !(w->reader_kept && w->reader_mmap_size == w->mmap_size)) {
    // The statement connection's memory map.
    char* sql = sqlite3_mprintf("PRAGMA mmap_size=%lld", (long long)w->mmap_size);
    w->rc = sql ? sqlite3_exec(w->reader, sql, NULL, NULL, NULL) : SQLITE_NOMEM;
    sqlite3_free(sql);
    w->reader_mmap_size = w->mmap_size;
  }
  // One read transaction for the whole scan.
  if (w->rc == SQLITE_OK) w->rc = sqlite3_exec(w->reader, "BEGIN", NULL, NULL, NULL);
  w->scan.db = w->reader;
  w->scan.schema = "main";
  w->scan.report = NULL;
  if (w->rc == SQLITE_OK) {
    w->rc = scan_taken(&w->scan, w->shared, &w->failed);
    // Ends the read transaction, so that the connection holds back no checkpoint while idle.
    const int end = sqlite3_exec(w->reader, "COMMIT", NULL, NULL, NULL);
    if (w->rc == SQLITE_OK) w->rc = end;
  }
  return NULL;
}

// Threads for a pass over `bytes`: one per `per_thread` of them, at most one per chunk, per
// processor and MAX_WORKERS.
static int thread_count(int64_t bytes, int64_t per_thread, int chunk_count) {
  int64_t n = (bytes + per_thread - 1) / per_thread;
  if (n > chunk_count) n = chunk_count;
  if (n > MAX_WORKERS) n = MAX_WORKERS;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus > 0 && cpus < n) n = cpus;
  return (int)n;
}

// How many threads scan: one unless the table is large and its file can be opened again to the
// same effect.
static int worker_count(const korvo_vec_knn_query* q, int chunk_count, const char** filename,
                        const char** vfs, int64_t* mmap_size) {
  const int n = thread_count((int64_t)chunk_count * q->chunk_size * (int64_t)q->vector_bytes,
                             BYTES_PER_THREAD, chunk_count);
  if (n < 2) return 1;
  // Another connection reads what this one reads only while this one has no uncommitted
  // changes of its own (the library's only writer is this connection, busy with this query).
  if (sqlite3_txn_state(q->db, q->schema) == SQLITE_TXN_WRITE) return 1;
  const char* f = sqlite3_db_filename(q->db, q->schema);
  if (!f || !*f) return 1;   // in memory, or a temporary database
  sqlite3_int64 limit = -1;  // queried, not changed
  if (sqlite3_file_control(q->db, q->schema, SQLITE_FCNTL_MMAP_SIZE, &limit) != SQLITE_OK)
    limit = 0;
  sqlite3_vfs* v = NULL;  // the same file system layer as this connection's
  if (sqlite3_file_control(q->db, q->schema, SQLITE_FCNTL_VFS_POINTER, &v) != SQLITE_OK || !v)
    return 1;
  *vfs = v->zName;
  *filename = f;
  *mmap_size = limit;
  return n;
}

// The query coded as the rows are, and what the bounds take from it.
struct coded_query {
  int16_t* codes;
  double scale;   // over its norm
  double error;   // its coding's error over its norm
  double margin;  // the most the kernel's rounding moves a distance
};

// The query's codes (sqlite3_malloc'd into out->codes); 0 when it has none and the file is read.
static int code_query(const korvo_vec_knn_query* q, struct coded_query* out) {
  const size_t n = q->dimensions;
  struct coding coding;
  out->codes = sqlite3_malloc64(n * sizeof(int16_t));
  if (!out->codes || !quantise(q->query, n, NULL, out->codes, &coding)) {
    sqlite3_free(out->codes);
    out->codes = NULL;
    return 0;
  }
  out->scale = coding.scale / coding.norm;
  out->error = coding.error / coding.norm;
  // The kernel's three sums take at most n + 16 roundings each (n / 16 per lane and the lanes'
  // sum through the vector instructions, n in the plain loop), each a relative error of at most
  // 2^-24 on a sum of terms of one sign or bounded by the norms; the cosine then moves by at
  // most twice that, and the float result by one rounding of a number below 2.
  const double g = (double)(n + 16) * 0x1p-24;
  const double gamma = g / (1 - g);
  out->margin = 2 * gamma / (1 - gamma) + 0x1p-22 + 1e-9;
  return 1;
}

// The first pass over the quantised copy: for every candidate row, an interval that holds the
// distance the kernel gives it. Its chunks are taken as in the full scan, by helper threads too,
// which need no connection.
struct bound_pass {
  const korvo_vec_knn_query* q;
  const struct chunks* chunks;
  const struct coded_query* query;
  double* lo;  // chunk_size per chunk
  double* hi;
  atomic_int next;
};

static void bound_chunk(struct bound_pass* p, int32_t index) {
  const korvo_vec_knn_query* q = p->q;
  const int32_t n = q->chunk_size;
  const struct chunk* c = &p->chunks->at[index];
  const struct coded_chunk* coded = c->coded;
  const struct coded_query* query = p->query;
  double* lo = p->lo + (size_t)index * n;
  double* hi = p->hi + (size_t)index * n;
  for (int32_t i = 0; i < n; i++) {
    if (!bit_get(c->candidates, i)) continue;
    const struct row_bound* b = &coded->bounds[i];
    if (isnan(b->scale)) {
      lo[i] = -INFINITY;
      hi[i] = INFINITY;
      continue;
    }
    // x.q = x'.q' + x'.(q - q') + (x - x').q, the last two bounded by the norms.
    const int32_t dot =
        korvo_vec_dot_codes(coded->codes + (size_t)i * q->dimensions, query->codes, q->dimensions);
    const double centre = 1 - b->scale * query->scale * (double)dot;
    const double half = b->coded * query->error + b->error + query->margin;
    lo[i] = centre - half;
    hi[i] = centre + half;
  }
}

static void* bound_run(void* arg) {
  struct bound_pass* p = arg;
  for (;;) {
    const int32_t i = atomic_fetch_add_explicit(&p->next, 1, memory_order_relaxed);
    if (i >= p->chunks->count) break;
    bound_chunk(p, i);
  }
  return NULL;
}

static void swap_double(double* a, double* b) {
  double t = *a;
  *a = *b;
  *b = t;
}

// The k-th smallest of the n values (0 < k <= n), which it reorders. Equal values are kept
// together, so that many of them cost no more than distinct ones.
static double kth_smallest(double* v, int64_t n, int64_t k) {
  int64_t lo = 0, hi = n, want = k - 1;
  for (;;) {
    const int64_t mid = lo + (hi - lo) / 2;
    double a = v[lo], b = v[mid], c = v[hi - 1];
    const double pivot = a < b ? (b < c ? b : (a < c ? c : a)) : (a < c ? a : (b < c ? c : b));
    // [lo, less) below the pivot, [less, i) equal to it, (greater, hi) above it.
    int64_t less = lo, i = lo, greater = hi - 1;
    while (i <= greater) {
      if (v[i] < pivot)
        swap_double(&v[i++], &v[less++]);
      else if (v[i] > pivot)
        swap_double(&v[i], &v[greater--]);
      else
        i++;
    }
    if (want < less)
      hi = less;
    else if (want > greater)
      lo = greater + 1;
    else
      return pivot;
  }
}

// The second pass, by the statement's thread in chunk order: the kernel's distances of the rows
// that may still be among the k nearest, from the copy's vectors, merged as the full scan merges
// them. A row whose interval starts past `bound` (the k-th smallest end of all
// the intervals) has k rows nearer than itself; one whose interval starts at or past the top
// k's last distance cannot enter it, nor one whose interval starts past the query's cap. None
// is read.
static int exact_chunk(struct scan* s, const struct chunks* chunks, int32_t index, const double* lo,
                       double bound) {
  const struct chunk* c = &chunks->at[index];
  const korvo_vec_knn_query* q = s->q;
  const int32_t n = q->chunk_size;
  const size_t vector_bytes = q->vector_bytes;
  const float* threshold = s->used == q->k ? &s->top_distances[q->k - 1] : NULL;
  memcpy(s->candidates, c->candidates, n / 8);
  int any = 0;
  for (int32_t i = 0; i < n; i++) {
    if (!bit_get(s->candidates, i)) continue;
    if (lo[i] > bound || (threshold && !(lo[i] < *threshold)) || past_cap(q, lo[i]))
      bit_clear(s->candidates, i);
    else
      any = 1;
  }
  if (!any) return SQLITE_OK;
  const char* vectors = (const char*)c->coded->vectors;
  for (int32_t i = 0; i < n; i++) {
    if (!bit_get(s->candidates, i)) continue;
    int32_t j = i + 1;
    while (j < n && !bit_get(s->candidates, j)) j++;
    const char* x = vectors + i * vector_bytes;
    const char* y = vectors + j * vector_bytes;
    if (j < n) {
      keep_pair(s, i, j, x, y, threshold);
      i = j;
    } else {
      keep(s, i, q->distance(x, q->query, q->column), threshold);
    }
  }
  return merge_chunk(s, c, index);
}

// The scan through the quantised copy: the bounds of every candidate (by up to MAX_WORKERS
// threads), then the kernel's distances of the few that may be among the k nearest. The same
// answer as the full scan's, which computes every distance.
static int knn_coded(struct scan* s, const struct chunks* chunks, const struct coded_query* query) {
  const korvo_vec_knn_query* q = s->q;
  const int32_t n = q->chunk_size;
  const size_t rows = (size_t)chunks->count * n;
  struct bound_pass pass = {.q = q, .chunks = chunks, .query = query};
  atomic_init(&pass.next, 0);
  pass.lo = sqlite3_malloc64(2 * rows * sizeof(double));
  if (!pass.lo) return SQLITE_NOMEM;
  pass.hi = pass.lo + rows;

  const int threads =
      thread_count((int64_t)rows * (int64_t)q->dimensions, CODES_BYTES_PER_THREAD, chunks->count);
  pthread_t helpers[MAX_WORKERS];
  int started = 0;
  for (int t = 1; t < threads; t++)
    if (pthread_create(&helpers[started], NULL, bound_run, &pass) == 0) started++;
  bound_run(&pass);
  for (int t = 0; t < started; t++) pthread_join(helpers[t], NULL);

  // The k-th smallest upper end of the candidates' intervals, gathered into the front of the
  // upper ends. Once k are in, their k-th smallest is a ceiling: only ends below it can still
  // matter, and only those are kept.
  int64_t count = 0;
  double ceiling = INFINITY;
  int ceiling_set = 0;
  for (int32_t index = 0; index < chunks->count; index++) {
    const struct chunk* c = &chunks->at[index];
    const double* hi = pass.hi + (size_t)index * n;
    for (int32_t i = 0; i < n; i++)
      if (bit_get(c->candidates, i) && hi[i] <= ceiling) pass.hi[count++] = hi[i];
    if (!ceiling_set && count >= q->k) {
      ceiling = kth_smallest(pass.hi, count, q->k);
      ceiling_set = 1;
      int64_t kept = 0;
      for (int64_t j = 0; j < count; j++)
        if (pass.hi[j] <= ceiling) pass.hi[kept++] = pass.hi[j];
      count = kept;
    }
  }
  const double bound = count >= q->k ? kth_smallest(pass.hi, count, q->k) : INFINITY;
  int rc = SQLITE_OK;
  for (int32_t index = 0; index < chunks->count && rc == SQLITE_OK; index++)
    rc = exact_chunk(s, chunks, index, pass.lo + (size_t)index * n, bound);
  sqlite3_free(pass.lo);
  return rc;
}

// Gives the scan's top k to the caller, whose they are from then on.
static void hand_over(struct scan* s, int64_t** out_rowids, float** out_distances,
                      int64_t* out_used) {
  *out_rowids = s->top_rowids;
  *out_distances = s->top_distances;
  *out_used = s->used;
  s->top_rowids = NULL;
  s->top_distances = NULL;
}

int korvo_vec_knn(const korvo_vec_knn_query* q, korvo_vec_table** table, sqlite3_vtab* vtab,
                  int64_t** out_rowids, float** out_distances, int64_t* out_used) {
  // First every chunk's candidates, read through this connection; then the distances, chunk by
  // chunk, by this thread and on a large table by helper threads beside it, each taking the
  // next chunk left; then the threads' top k merged in chunk order, the order one pass gives.
  struct chunks chunks = {NULL, 0, 0};
  struct worker workers[MAX_WORKERS];
  int worker_total = 0;
  memset(workers, 0, sizeof(workers));

  int rc = chunks_gather(q, vtab, &chunks);
  if (rc != SQLITE_OK) goto cleanup;

  const struct scan proto = {
      .q = q,
      .query_norm_sq = q->cosine_float ? korvo_vec_cosine_norm_sq(q->query, q->dimensions) : 0,
      .db = q->db,
      .schema = q->schema,
      .report = vtab,
  };
  if (!*table) {
    *table = sqlite3_malloc(sizeof(**table));
    if (*table) memset(*table, 0, sizeof(**table));
  }
  if (!*table) {
    rc = SQLITE_NOMEM;
    goto cleanup;
  }
  struct coded_query coded_query = {NULL, 0, 0, 0};
  if (q->cosine_float && q->k > 0 && code_query(q, &coded_query)) {
    if (coded_attach(&(*table)->coded, q, &chunks)) {
      struct scan* s = &workers[0].scan;
      *s = proto;
      rc = scan_alloc(s);
      if (rc == SQLITE_OK) rc = knn_coded(s, &chunks, &coded_query);
      sqlite3_free(coded_query.codes);
      if (rc != SQLITE_OK) goto cleanup;
      hand_over(s, out_rowids, out_distances, out_used);
      goto cleanup;
    }
    sqlite3_free(coded_query.codes);
  }
  const char* filename = NULL;
  const char* vfs = NULL;
  int64_t mmap_size = 0;
  int threads = worker_count(q, chunks.count, &filename, &vfs, &mmap_size);
  struct shared shared = {.chunks = &chunks};
  atomic_init(&shared.next, 0);
  for (worker_total = 0; worker_total < threads; worker_total++) {
    struct worker* w = &workers[worker_total];
    w->scan = proto;
    rc = scan_alloc(&w->scan);
    if (rc != SQLITE_OK) goto cleanup;
    w->shared = &shared;
    w->filename = filename;
    w->vfs = vfs;
    w->mmap_size = mmap_size;
    w->failed = -1;
    if (worker_total > 0) {
      w->reader = (*table)->conn[worker_total - 1];
      w->reader_kept = w->reader != NULL;
      w->reader_mmap_size = (*table)->mmap_size[worker_total - 1];
    }
  }
  for (int j = 1; j < worker_total; j++) {
    workers[j].rc = SQLITE_ERROR;  // until its thread has run
    workers[j].started = pthread_create(&workers[j].thread, NULL, worker_run, &workers[j]) == 0;
  }
  // This thread takes chunks too, meanwhile.
  int32_t failed = -1;
  rc = scan_taken(&workers[0].scan, &shared, &failed);
  for (int j = 1; j < worker_total; j++) {
    struct worker* w = &workers[j];
    if (w->started) pthread_join(w->thread, NULL);
    w->started = 0;
    // A connection that failed is not kept: the next scan opens a fresh one.
    if (w->rc != SQLITE_OK) {
      sqlite3_close_v2(w->reader);
      w->reader = NULL;
    }
    (*table)->conn[j - 1] = w->reader;
    (*table)->mmap_size[j - 1] = w->reader_mmap_size;
  }
  if (rc != SQLITE_OK) goto cleanup;
  // A chunk that a helper could not read, or found changed, is scanned here, with this
  // connection's errors; the chunks a helper did before stay in its list.
  struct scan* result = &workers[0].scan;
  for (int j = 1; j < worker_total; j++) {
    if (workers[j].failed < 0) continue;
    rc = scan_chunk(result, &chunks, workers[j].failed, 0);
    if (rc != SQLITE_OK) goto cleanup;
  }

  for (int j = 1; j < worker_total; j++) {
    const struct scan* s = &workers[j].scan;
    scan_merge(result, s->top_distances, s->top_rowids, NULL, 0, s->top_chunks, s->used);
  }
  hand_over(result, out_rowids, out_distances, out_used);
  rc = SQLITE_OK;

cleanup:
  for (int j = 0; j < MAX_WORKERS; j++) {
    if (workers[j].started) pthread_join(workers[j].thread, NULL);
    scan_free(&workers[j].scan);
  }
  chunks_free(&chunks);
  return rc;
}
