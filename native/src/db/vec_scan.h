// The vector extension's k-nearest scan of a table's chunks, called by the extension through a
// short patch. It gathers each chunk's candidates through the statement's connection, reads
// the vectors a block at a time, and on a large table splits the chunks into contiguous shares
// scanned by several threads, each through a read-only connection of its own to the same file.
// The answer is the one a single pass over the chunks gives: nearest first, of equal distances
// the earlier chunk's row first and, within a chunk, the later row first. A row without a
// distance (NaN: a zero vector under the cosine metric) is no one's neighbour.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

// One stored row's distance to the query, as the extension computes it for the column (given
// back as `column`).
typedef float (*korvo_vec_distance_fn)(const void* row, const void* query, const void* column);

// Narrows a chunk's candidates (clears bits of `candidates`, chunk_size of them) by conditions
// that only the extension can evaluate; an SQLite result code, the error set by the filter.
typedef int (*korvo_vec_filter_fn)(void* context, int64_t chunk_id, uint8_t* candidates);

// The reader connections a table keeps between its scans, so that their memory maps stay in
// place; NULL until the first large scan.
typedef struct korvo_vec_readers korvo_vec_readers;

// Closes them; NULL is fine.
void korvo_vec_readers_close(korvo_vec_readers* readers);

typedef struct korvo_vec_knn_query {
  sqlite3* db;  // the statement's connection, which the chunks statement belongs to
  const char* schema;
  const char* chunks_table;   // the shadow table of the chunks statement's rows (by chunk_id)
  const char* vectors_table;  // the shadow table whose column "vectors" holds a chunk's vectors
  sqlite3_stmt* chunks;       // steps through (chunk_id, validity, rowids), in chunk order
  int32_t chunk_size;         // rows per chunk, a multiple of 8
  size_t dimensions;
  size_t vector_bytes;             // one row's vector
  int cosine_float;                // float vectors under the cosine metric: the paired kernel
  korvo_vec_distance_fn distance;  // every other row
  const void* column;              // handed to distance
  const void* query;               // the query vector, in the column's element type
  int64_t k;
  const int64_t* rowids;  // ascending: only these rows are candidates; NULL for every row
  size_t rowids_count;
  korvo_vec_filter_fn filter;  // NULL for none
  void* filter_context;
} korvo_vec_knn_query;

// The k nearest rows of the query: their rowids and distances (sqlite3_malloc'd, the caller's
// on success) and how many there are. `readers` is the table's own; errors other than the
// filter's get their text on `vtab`. Returns an SQLite result code.
int korvo_vec_knn(const korvo_vec_knn_query* query, korvo_vec_readers** readers, sqlite3_vtab* vtab,
                  int64_t** out_rowids, float** out_distances, int64_t* out_used);

#ifdef __cplusplus
}
#endif
