// The vector extension's k-nearest scan of a table's chunks, called by the extension through a
// short patch. It gathers each chunk's candidates through the statement's connection. A table of
// float vectors under the cosine metric, of moderate size, keeps a copy of its vectors in memory
// between scans (for as long as the file holds the same data), with each row quantised to a byte
// per value: a few threads bound every row's distance from those bytes, and the kernel computes
// the distances of the few rows that may be among the k nearest. Any other table, or a larger
// one, is read from the file a block at a time, by several threads each taking the next chunk
// left and reading through a read-only connection of its own to the same file.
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

// What a table keeps between its scans on one connection: its vectors in memory and the reader
// connections of a large table, so that their memory maps stay in place; NULL until the first
// scan.
typedef struct korvo_vec_table korvo_vec_table;

// Frees it, closing the readers; NULL is fine.
void korvo_vec_table_free(korvo_vec_table* table);

// Drops the vectors kept in memory: the connection writes to the table.
void korvo_vec_table_changed(korvo_vec_table* table);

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
  // With `capped`, only rows whose distance (as a double) is at most max_distance: the k
  // nearest of those, which are the k nearest rows with those farther left out.
  int capped;
  double max_distance;
} korvo_vec_knn_query;

// The k nearest rows of the query: their rowids and distances (sqlite3_malloc'd, the caller's
// on success) and how many there are. `table` is the table's own, on the statement's
// connection; errors other than the filter's get their text on `vtab`. Returns an SQLite result
// code.
int korvo_vec_knn(const korvo_vec_knn_query* query, korvo_vec_table** table, sqlite3_vtab* vtab,
                  int64_t** out_rowids, float** out_distances, int64_t* out_used);

#ifdef __cplusplus
}
#endif
