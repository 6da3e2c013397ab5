/**
 * The library's initial schema. Tables, indexes and virtual tables use "IF NOT EXISTS"; the
 * triggers do not.
 *
 * `photos_fts` is contentless: it stores only the index, so an entry can be removed only by
 * handing FTS5's 'delete' command exactly the values that were indexed. Anything else leaves
 * ghost tokens behind, and since `photos` row ids are reused, a later photo would match them.
 * Hence the delete trigger runs BEFORE the delete (the cascade removes the `photos_ai` row
 * first), and the rename trigger reads the tags under the new path (the update's cascade has
 * already moved the `photos_ai` row there).
 *
 * Writers must never REPLACE into `photos` or `photos_ai`: the implied delete cascades and,
 * with recursive triggers, re-enters these triggers.
 */

/** Tags of the `photos_ai` row at `pathExpr`, joined by blanks; '' when there are none. */
function tagsAt(pathExpr: string): string {
  return joinedTags(`(SELECT tags FROM photos_ai WHERE path = ${pathExpr})`);
}

/** The elements of a JSON array text, joined by blanks; '' for NULL or an empty array. */
function joinedTags(jsonExpr: string): string {
  return `COALESCE((SELECT GROUP_CONCAT(value, ' ') FROM json_each(${jsonExpr})), '')`;
}

const FTS_DELETE = `INSERT INTO photos_fts (photos_fts, rowid, filename, tags)`;
const FTS_ADD = `INSERT INTO photos_fts (rowid, filename, tags)`;

export const INITIAL_SCHEMA = `
CREATE TABLE IF NOT EXISTS roots (
  root_path TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  sync_cursor TEXT,
  last_synced_at TEXT,
  added_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS photos (
  path TEXT PRIMARY KEY,
  filename TEXT NOT NULL,
  is_folder INTEGER NOT NULL DEFAULT 0,
  parent_path TEXT,
  mime_type TEXT,
  size INTEGER,
  width INTEGER,
  height INTEGER,
  taken_at TEXT,
  taken_at_offset INTEGER,
  modified_at TEXT,
  exif_raw TEXT,
  camera TEXT,
  latitude REAL,
  longitude REAL,
  edit_stack TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_photos_parent ON photos (parent_path);
CREATE INDEX IF NOT EXISTS idx_photos_taken_at ON photos (taken_at);

CREATE TABLE IF NOT EXISTS photos_ai (
  path TEXT PRIMARY KEY REFERENCES photos (path) ON DELETE CASCADE ON UPDATE CASCADE,
  embedding BLOB,
  processed_at TEXT,
  tags TEXT,
  phash BLOB
);

CREATE TABLE IF NOT EXISTS people (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  representative_face_id TEXT,
  named INTEGER NOT NULL DEFAULT 0,
  ignored INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS faces (
  id TEXT PRIMARY KEY,
  photo_path TEXT NOT NULL REFERENCES photos (path) ON DELETE CASCADE ON UPDATE CASCADE,
  bbox_x REAL NOT NULL,
  bbox_y REAL NOT NULL,
  bbox_w REAL NOT NULL,
  bbox_h REAL NOT NULL,
  embedding BLOB,
  person_id TEXT REFERENCES people (id) ON DELETE SET NULL,
  ignored INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_faces_photo ON faces (photo_path);
CREATE INDEX IF NOT EXISTS idx_faces_person ON faces (person_id);

CREATE VIRTUAL TABLE IF NOT EXISTS photos_fts USING fts5 (
  filename,
  tags,
  content = '',
  content_rowid = 'rowid'
);

CREATE VIRTUAL TABLE IF NOT EXISTS photo_embeddings USING vec0 (
  embedding float[768] distance_metric=cosine
);

CREATE VIRTUAL TABLE IF NOT EXISTS face_embeddings USING vec0 (
  embedding float[128] distance_metric=cosine
);

CREATE TABLE IF NOT EXISTS _migrations (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TEXT NOT NULL
);

CREATE TRIGGER photos_fts_ai_insert AFTER INSERT ON photos
WHEN new.is_folder = 0
BEGIN
  ${FTS_ADD} VALUES (new.rowid, new.filename, '');
END;

CREATE TRIGGER photos_fts_ai_delete BEFORE DELETE ON photos
WHEN old.is_folder = 0
BEGIN
  ${FTS_DELETE} VALUES ('delete', old.rowid, old.filename, ${tagsAt('old.path')});
END;

CREATE TRIGGER photos_fts_ai_rename AFTER UPDATE OF filename ON photos
WHEN new.is_folder = 0
BEGIN
  ${FTS_DELETE} VALUES ('delete', old.rowid, old.filename, ${tagsAt('new.path')});
  ${FTS_ADD} VALUES (new.rowid, new.filename, ${tagsAt('new.path')});
END;

CREATE TRIGGER photos_fts_ai_ai_insert AFTER INSERT ON photos_ai
WHEN new.tags IS NOT NULL
BEGIN
  ${FTS_DELETE}
    SELECT 'delete', p.rowid, p.filename, '' FROM photos p
    WHERE p.path = new.path AND p.is_folder = 0;
  ${FTS_ADD}
    SELECT p.rowid, p.filename, ${joinedTags('new.tags')} FROM photos p
    WHERE p.path = new.path AND p.is_folder = 0;
END;

CREATE TRIGGER photos_fts_ai_ai_update AFTER UPDATE OF tags ON photos_ai
BEGIN
  ${FTS_DELETE}
    SELECT 'delete', p.rowid, p.filename, ${joinedTags('old.tags')} FROM photos p
    WHERE p.path = old.path AND p.is_folder = 0;
  ${FTS_ADD}
    SELECT p.rowid, p.filename, ${joinedTags('new.tags')} FROM photos p
    WHERE p.path = new.path AND p.is_folder = 0;
END;
`;
