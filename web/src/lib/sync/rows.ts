/**
 * The sync's statements on `photos`: upserts several rows to a statement (a failing statement
 * is tried again row by row, so one bad row costs no other its write), and deletes that first
 * remove the vector rows, which take part in no foreign key. No transaction.
 */
import { cleanupVec0ForDelete, cleanupVec0ForDeleteAll } from '$lib/ai/results';
import type { SqlParam } from '$lib/bridge';
import { execute as run, query as read, queryOne as readOne } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { subtreeCondition, subtreesCondition } from '$lib/db/subtree';

/**
 * Raised when a sync must write nothing more (its root was removed, say): every statement
 * checks it first, so the sync ends with a rejection at its next statement.
 */
export type Cancel = AbortSignal | undefined;

export function execute(cancel: Cancel, sql: string, params: readonly SqlParam[]): Promise<number> {
  cancel?.throwIfAborted();
  return run(sql, params);
}

export function query<T>(
  cancel: Cancel,
  sql: string,
  params: readonly SqlParam[],
  names: readonly string[],
): Promise<T[]> {
  cancel?.throwIfAborted();
  return read<T>(sql, params, names);
}

export function queryOne<T>(
  cancel: Cancel,
  sql: string,
  params: readonly SqlParam[],
  names: readonly string[],
): Promise<T | undefined> {
  cancel?.throwIfAborted();
  return readOne<T>(sql, params, names);
}

/** A list of values passed as one JSON array parameter. */
export const JSON_LIST = '(SELECT value FROM json_each(?))';

export const now = () => new Date().toISOString();

// On a conflict the path is the same, and so is its last component: `filename` is left out of
// the updated columns, because naming it fires the full-text rename trigger, which would re-index
// every known file on every visit of its folder.
/** One upsert statement: its columns, one row's values, and what a conflict updates. */
interface UpsertShape {
  head: string;
  row: string;
  conflict: string;
  /** Appends one row's values to `out`: a statement's values are one flat list. */
  params(item: Item, now: string, out: SqlParam[]): void;
  /** The text of a full batch's statement, made once. */
  fullBatchSql?: string;
}

const buildUpsertSql = (shape: UpsertShape, rows: number) =>
  `${shape.head}${Array.from({ length: rows }, () => shape.row).join(', ')}${shape.conflict}`;

// Most statements of a large folder are full batches: their text (tens of kilobytes) is made once.
function upsertSql(shape: UpsertShape, rows: number): string {
  if (rows !== UPSERT_BATCH) return buildUpsertSql(shape, rows);
  return (shape.fullBatchSql ??= buildUpsertSql(shape, rows));
}

/** The values of the items' rows, in order, as one statement takes them. */
function rowParams(shape: UpsertShape, items: readonly Item[], now: string): SqlParam[] {
  const out: SqlParam[] = [];
  for (const item of items) shape.params(item, now, out);
  return out;
}

export const FOLDER: UpsertShape = {
  head:
    'INSERT INTO photos (path, filename, is_folder, parent_path, modified_at, created_at, updated_at) ' +
    'VALUES ',
  row: '(?, ?, 1, ?, ?, ?, ?)',
  conflict:
    ' ON CONFLICT(path) DO UPDATE SET ' +
    'parent_path = excluded.parent_path, modified_at = excluded.modified_at, ' +
    'updated_at = excluded.updated_at',
  params: (item, t, out) => {
    out.push(item.path, item.filename, item.parentPath ?? null, item.modifiedAt ?? null, t, t);
  },
};

/** The values a file's row starts with, as both file upserts name them. */
function pushFileStart(item: Item, out: SqlParam[]): void {
  out.push(
    item.path,
    item.filename,
    item.parentPath ?? null,
    item.mimeType ?? null,
    item.size ?? null,
  );
}

/** Listing fields only: the EXIF fields of a known file stay as they are. */
export const FILE_METADATA: UpsertShape = {
  head:
    'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, size, modified_at, ' +
    'created_at, updated_at) VALUES ',
  row: '(?, ?, 0, ?, ?, ?, ?, ?, ?)',
  conflict:
    ' ON CONFLICT(path) DO UPDATE SET ' +
    'parent_path = excluded.parent_path, mime_type = excluded.mime_type, size = excluded.size, ' +
    'modified_at = excluded.modified_at, updated_at = excluded.updated_at',
  params: (item, t, out) => {
    pushFileStart(item, out);
    out.push(item.modifiedAt ?? null, t, t);
  },
};

export const FILE_FULL: UpsertShape = {
  head:
    'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, size, width, height, ' +
    'taken_at, taken_at_offset, modified_at, camera, latitude, longitude, created_at, updated_at) ' +
    'VALUES ',
  row: '(?, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
  conflict:
    ' ON CONFLICT(path) DO UPDATE SET ' +
    'parent_path = excluded.parent_path, mime_type = excluded.mime_type, size = excluded.size, ' +
    'width = excluded.width, height = excluded.height, taken_at = excluded.taken_at, ' +
    'taken_at_offset = excluded.taken_at_offset, modified_at = excluded.modified_at, ' +
    'camera = excluded.camera, latitude = excluded.latitude, longitude = excluded.longitude, ' +
    'updated_at = excluded.updated_at',
  params: (item, t, out) => {
    pushFileStart(item, out);
    out.push(
      item.width ?? null,
      item.height ?? null,
      item.takenAt ?? null,
      item.takenAtOffset ?? null,
      item.modifiedAt ?? null,
      item.camera ?? null,
      item.latitude ?? null,
      item.longitude ?? null,
      t,
      t,
    );
  },
};

/**
 * Rows per upsert statement: few enough that the widest stays far below SQLite's limit of
 * parameters, many enough that a large folder costs few round trips, each of which a busy page
 * may answer late.
 */
export const UPSERT_BATCH = 1000;

function upsertOne(shape: UpsertShape, item: Item, cancel: Cancel): Promise<number> {
  return execute(cancel, upsertSql(shape, 1), rowParams(shape, [item], now()));
}

/** What a batch of upserts wrote, and the first failure among rows tried alone. */
interface Written {
  written: Item[];
  failure?: { error: unknown };
}

/**
 * Upserts the items with one statement per `UPSERT_BATCH` rows, in order. A statement that fails
 * is run again row by row, so only the rows that fail alone are lost; a raised `cancel` stops at
 * once. Never rejects: the caller decides what a failure means.
 */
export async function upsertMany(
  shape: UpsertShape,
  items: readonly Item[],
  cancel: Cancel,
): Promise<Written> {
  const out: Written = { written: [] };
  for (let start = 0; start < items.length; start += UPSERT_BATCH) {
    const batch = items.slice(start, start + UPSERT_BATCH);
    try {
      const t = now();
      await execute(cancel, upsertSql(shape, batch.length), rowParams(shape, batch, t));
      out.written.push(...batch);
      continue;
    } catch (e) {
      if (batch.length === 1 || cancel?.aborted) {
        out.failure ??= { error: e };
        if (cancel?.aborted) return out;
        continue;
      }
    }
    for (const item of batch) {
      try {
        await upsertOne(shape, item, cancel);
        out.written.push(item);
      } catch (e) {
        out.failure ??= { error: e };
        if (cancel?.aborted) return out;
      }
    }
  }
  return out;
}

/** Upserts the items; rejects with the first failure once every other row is written. */
export async function upsertAll(
  shape: UpsertShape,
  items: readonly Item[],
  cancel: Cancel,
): Promise<void> {
  const { failure } = await upsertMany(shape, items, cancel);
  if (failure) throw failure.error;
}

async function upsertFolder(item: Item, cancel?: Cancel): Promise<void> {
  await upsertOne(FOLDER, item, cancel);
}

async function upsertFileFull(item: Item, cancel?: Cancel): Promise<void> {
  await upsertOne(FILE_FULL, item, cancel);
}

/** Writes the full row of a file (absent fields cleared) or the row of a folder. */
export function upsertItem(item: Item): Promise<void> {
  return item.isFolder ? upsertFolder(item) : upsertFileFull(item);
}

/** Removes a path's row and every row below it, after their vector rows. */
export async function deleteWithDescendants(path: string, cancel: Cancel): Promise<void> {
  cancel?.throwIfAborted();
  await cleanupVec0ForDelete(path);
  const subtree = subtreeCondition(path);
  await execute(cancel, `DELETE FROM photos WHERE ${subtree.sql}`, subtree.params);
}

/**
 * Runs `all` for the items, `UPSERT_BATCH` to a statement, in order; a batch whose statement
 * fails is run again with `one` per item, so only the items that fail alone are lost. Rejects,
 * once the rest ran, with the first failure; a raised `cancel` stops at once.
 */
export async function inBatches<T>(
  items: readonly T[],
  all: (batch: readonly T[]) => Promise<unknown>,
  one: (item: T) => Promise<unknown>,
  cancel: Cancel,
): Promise<void> {
  let failure: { error: unknown } | undefined;
  for (let start = 0; start < items.length; start += UPSERT_BATCH) {
    const batch = items.slice(start, start + UPSERT_BATCH);
    try {
      await all(batch);
      continue;
    } catch (e) {
      cancel?.throwIfAborted();
      if (batch.length === 1) {
        failure ??= { error: e };
        continue;
      }
    }
    for (const item of batch) {
      try {
        await one(item);
      } catch (e) {
        cancel?.throwIfAborted();
        failure ??= { error: e };
      }
    }
  }
  if (failure) throw failure.error;
}

/** Removes the paths' rows and every row below them, after their vector rows. */
export function deleteAllWithDescendants(paths: readonly string[], cancel: Cancel): Promise<void> {
  return inBatches(
    paths,
    async (batch) => {
      cancel?.throwIfAborted();
      await cleanupVec0ForDeleteAll(batch);
      const subtrees = subtreesCondition(batch);
      await execute(cancel, `DELETE FROM photos WHERE ${subtrees.sql}`, subtrees.params);
    },
    (path) => deleteWithDescendants(path, cancel),
    cancel,
  );
}

/** A row's status: what says whether its metadata was read from the file as it is. */
export interface StoredRow {
  size: number | null;
  mimeType: string | null;
  modifiedAt: string | null;
}

/** The row of a path, when it has one. */
export function readRow(path: string, cancel: Cancel): Promise<StoredRow | undefined> {
  return queryOne<StoredRow>(
    cancel,
    'SELECT size, mime_type, modified_at FROM photos WHERE path = ?',
    [path],
    ['size', 'mimeType', 'modifiedAt'],
  );
}

/** The rows of the paths that have one, by path. */
export async function readRows(
  paths: readonly string[],
  cancel: Cancel,
): Promise<Map<string, StoredRow & { path: string }>> {
  const rows = await query<StoredRow & { path: string }>(
    cancel,
    `SELECT path, size, mime_type, modified_at FROM photos WHERE path IN ${JSON_LIST}`,
    [JSON.stringify(paths)],
    ['path', 'size', 'mimeType', 'modifiedAt'],
  );
  return new Map(rows.map((row) => [row.path, row]));
}

/** Whether the entry's status says its content is not what the row was read from. */
export function contentDiffers(item: Item, row: StoredRow): boolean {
  return (
    (item.size !== undefined && item.size !== row.size) ||
    (item.modifiedAt !== undefined && item.modifiedAt !== row.modifiedAt)
  );
}

/** Whether the row already has the file's size, time and type: nothing about it is to write. */
export function asRowSays(item: Item, row: StoredRow): boolean {
  return (
    row.size !== null &&
    row.size === (item.size ?? null) &&
    row.modifiedAt === (item.modifiedAt ?? null) &&
    row.mimeType === (item.mimeType ?? null)
  );
}

/**
 * Takes away the analysis of photos (vector rows, faces, tags, the `photos_ai` marker), so that
 * the analysis task sees them as new; the tags leave the full-text index through their trigger.
 */
export async function dropAnalyses(paths: readonly string[], cancel: Cancel): Promise<void> {
  if (paths.length === 0) return;
  // Most rewritten photos were never analysed: one read finds those that were.
  const analysed = await query<{ path: string }>(
    cancel,
    `SELECT p.path FROM photos p WHERE p.path IN ${JSON_LIST} AND (` +
      'EXISTS (SELECT 1 FROM photos_ai a WHERE a.path = p.path) OR ' +
      'EXISTS (SELECT 1 FROM faces f WHERE f.photo_path = p.path) OR ' +
      'EXISTS (SELECT 1 FROM photo_embeddings e WHERE e.rowid = p.rowid))',
    [JSON.stringify(paths)],
    ['path'],
  );
  if (analysed.length === 0) return;
  cancel?.throwIfAborted();
  const stale = analysed.map((row) => row.path);
  await cleanupVec0ForDeleteAll(stale);
  const list = [JSON.stringify(stale)];
  await execute(cancel, `DELETE FROM faces WHERE photo_path IN ${JSON_LIST}`, list);
  await execute(
    cancel,
    `UPDATE photos_ai SET tags = NULL WHERE path IN ${JSON_LIST} AND tags IS NOT NULL`,
    list,
  );
  await execute(cancel, `DELETE FROM photos_ai WHERE path IN ${JSON_LIST}`, list);
}
