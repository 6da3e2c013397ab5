/**
 * Keeps `photos` in step with the file system: one folder, a whole tree, or a batch of changes
 * from the watcher or the rescan. No transaction; a folder's rows go several to a statement
 * (a failing statement is tried again row by row, so one bad row costs no other its write), and
 * every delete first removes the vector rows, which take part in no foreign key.
 */
import { messageOf, Result, type App } from '@korvo/core';
import pLimit from 'p-limit';
import {
  cleanupVec0ForDelete,
  cleanupVec0ForDeleteAll,
  cleanupVec0ForPathPrefix,
} from '$lib/ai/results';
import { ITEMS_MAX } from '$lib/app/config';
import {
  extractExif,
  extractExifMany,
  type ExifData,
  type ExifOutcome,
  type SqlParam,
} from '$lib/bridge';
import { execute as run, query as read, queryOne as readOne } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { belowCondition, subtreeCondition, subtreesCondition } from '$lib/db/subtree';
import { getFilename } from '$lib/fs/paths';
import { scanDirectory, type ScanEntry } from '$lib/fs/scanner';

/** One change to apply to the library. */
export interface ChangeEvent {
  type: 'add' | 'update' | 'delete' | 'rename';
  item: Item;
  /** The path before a rename. */
  previousPath?: string;
}

/** One rename applied by `syncChanges`. */
export interface PathRename {
  oldPath: string;
  newPath: string;
  isFolder: boolean;
}

/** Where a folder sync reports its progress. */
export interface SyncProgressSession {
  addTotal(count: number): void;
  increment(): void;
  setDetail(text: string): void;
  finish(): void;
}

export type OnItem = (item: Item) => void;

/**
 * Raised when a sync must write nothing more (its root was removed, say): every statement
 * checks it first, so the sync ends with a rejection at its next statement.
 */
export type Cancel = AbortSignal | undefined;

function execute(cancel: Cancel, sql: string, params: readonly SqlParam[]): Promise<number> {
  cancel?.throwIfAborted();
  return run(sql, params);
}

function query<T>(
  cancel: Cancel,
  sql: string,
  params: readonly SqlParam[],
  names: readonly string[],
): Promise<T[]> {
  cancel?.throwIfAborted();
  return read<T>(sql, params, names);
}

function queryOne<T>(
  cancel: Cancel,
  sql: string,
  params: readonly SqlParam[],
  names: readonly string[],
): Promise<T | undefined> {
  cancel?.throwIfAborted();
  return readOne<T>(sql, params, names);
}

const LOG_EVERY = 50;

/** A list of values passed as one JSON array parameter. */
const JSON_LIST = '(SELECT value FROM json_each(?))';

const now = () => new Date().toISOString();

// ---- Rows ------------------------------------------------------------------------------------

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

const FOLDER: UpsertShape = {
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
const FILE_METADATA: UpsertShape = {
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

const FILE_FULL: UpsertShape = {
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
/**
 * Files whose EXIF one call reads, and such calls of a folder sync in flight together: the rows
 * and their order come out the same however the reads are grouped. A folder's first call is
 * short, so its first rows are written at once.
 */
export const EXIF_BATCH = 100;
export const EXIF_FIRST_BATCH = 10;
export const EXIF_BATCHES_IN_FLIGHT = 4;
/**
 * EXIF reads of single files in flight together: each is a round trip that mostly waits, and the
 * rows and their order come out the same however many overlap.
 */
export const EXIF_READS_IN_FLIGHT = 16;
/** Folders of a deep sync read (listing, known rows, EXIF) while an earlier one is written. */
export const FOLDERS_AHEAD = 2;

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
async function upsertMany(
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
async function upsertAll(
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
async function deleteWithDescendants(path: string, cancel: Cancel): Promise<void> {
  cancel?.throwIfAborted();
  await cleanupVec0ForDelete(path);
  const subtree = subtreeCondition(path);
  await execute(cancel, `DELETE FROM photos WHERE ${subtree.sql}`, subtree.params);
}

// ---- EXIF ------------------------------------------------------------------------------------

/** The model alone when it already names the make, else both; nothing when neither is known. */
export function cameraName(make: string | null, model: string | null): string | undefined {
  const m = make ?? '';
  const n = model ?? '';
  if (!m && !n) return undefined;
  return n.toLowerCase().startsWith(m.toLowerCase()) ? n : `${m} ${n}`.trim();
}

/** The item with the EXIF values that are present; the item's own values stay otherwise. */
export function applyExif(item: Item, exif: ExifData): Item {
  const out: Item = { ...item };
  if (exif.width !== null) out.width = exif.width;
  if (exif.height !== null) out.height = exif.height;
  if (exif.takenAt !== null) out.takenAt = exif.takenAt;
  if (exif.takenAtOffset !== null) out.takenAtOffset = exif.takenAtOffset;
  if (exif.latitude !== null) out.latitude = exif.latitude;
  if (exif.longitude !== null) out.longitude = exif.longitude;
  const camera = cameraName(exif.cameraMake, exif.cameraModel);
  if (camera !== undefined) out.camera = camera;
  return out;
}

const readsExif = (item: Item) => !item.isFolder && !!item.mimeType?.startsWith('image/');

function exifFailed(item: Item, reason: string): Item {
  console.warn(`[sync] EXIF extraction failed for ${item.filename}: ${reason}`);
  return { ...item };
}

/** A copy of the item with its EXIF fields filled (images only); never fails. */
export async function enrichItem(item: Item): Promise<Item> {
  if (!readsExif(item)) return { ...item };
  try {
    return applyExif(item, await extractExif(item.path));
  } catch (e) {
    return exifFailed(item, messageOf(e));
  }
}

/**
 * `enrichItem` of each item, in order, with one EXIF call for all the images among them. Should
 * that call fail as a whole, each image is read alone, so every item still ends as `enrichItem`
 * leaves it.
 */
export async function enrichItems(items: readonly Item[]): Promise<Item[]> {
  const images = items.filter(readsExif);
  let outcomes: ExifOutcome[] | undefined;
  if (images.length > 0) {
    try {
      outcomes = await extractExifMany(images.map((item) => item.path));
    } catch {
      outcomes = undefined;
    }
    if (outcomes?.length !== images.length) {
      const limit = pLimit(EXIF_READS_IN_FLIGHT);
      return Promise.all(items.map((item) => limit(() => enrichItem(item))));
    }
  }
  let next = 0;
  return items.map((item) => {
    if (!readsExif(item)) return { ...item };
    const outcome = (outcomes as ExifOutcome[])[next++] as ExifOutcome;
    return outcome.ok ? applyExif(item, outcome.value) : exifFailed(item, outcome.error);
  });
}

// ---- One folder ------------------------------------------------------------------------------

/** The item of a listed entry, with its folder as `parentPath` and no EXIF fields. */
export function itemFromEntry(entry: ScanEntry, parentPath: string): Item {
  const item: Item = {
    path: entry.path,
    filename: entry.filename,
    isFolder: entry.isFolder,
    parentPath,
  };
  if (entry.mimeType !== undefined) item.mimeType = entry.mimeType;
  if (entry.size !== undefined) item.size = entry.size;
  if (entry.modifiedAt !== undefined) item.modifiedAt = entry.modifiedAt;
  return item;
}

/** A known row of the folder, with the columns a metadata upsert would write. */
interface KnownRow {
  path: string;
  mimeType: string | null;
  size: number | null;
  modifiedAt: string | null;
}

/** Whether the metadata upsert of a listed item would leave its row as it is but for the visit time. */
function unchanged(item: Item, row: KnownRow): boolean {
  if (item.isFolder) return row.modifiedAt === (item.modifiedAt ?? null);
  return (
    row.size === (item.size ?? null) &&
    row.modifiedAt === (item.modifiedAt ?? null) &&
    row.mimeType === (item.mimeType ?? null)
  );
}

/** The visit time of rows that are otherwise as listed: one statement for all of them. */
async function touchRows(paths: readonly string[], cancel: Cancel): Promise<void> {
  if (paths.length === 0) return;
  await execute(
    cancel,
    'UPDATE photos SET updated_at = ? WHERE path IN (SELECT value FROM json_each(?))',
    [now(), JSON.stringify(paths)],
  );
}

/**
 * The added files in the groups their EXIF is read in: full ones, after a short one when the
 * first rows are awaited.
 */
function exifGroups(files: readonly Item[], shortFirst: boolean): Item[][] {
  const groups: Item[][] = [];
  for (let start = 0; start < files.length;) {
    const size = start === 0 && shortFirst ? EXIF_FIRST_BATCH : EXIF_BATCH;
    groups.push(files.slice(start, start + size));
    start += size;
  }
  return groups;
}

/** Starts enriching the files, a group per call and a few calls at once; never rejects. */
function startEnriching(
  files: readonly Item[],
  shortFirst: boolean,
  cancel: Cancel,
): Promise<Item[]>[] {
  const limit = pLimit(EXIF_BATCHES_IN_FLIGHT);
  return exifGroups(files, shortFirst).map((group) =>
    limit(() => (cancel?.aborted ? Promise.resolve([]) : enrichItems(group))),
  );
}

/**
 * Writes the added files as their enrichment comes: whatever was enriched while the last
 * statement ran goes into the next one. `onItem` and the progress follow each statement, in the
 * order the files' enrichment finished. Rejects, once every other file is written, with the
 * first failure.
 */
async function writeAddedFiles(
  enriching: readonly Promise<Item[]>[],
  onItem: OnItem | undefined,
  progress: SyncProgressSession | undefined,
  cancel: Cancel,
): Promise<Item[]> {
  const written: Item[] = [];
  const pending: Item[] = [];
  let failure: { error: unknown } | undefined;
  // One writer at a time; it ends (and says so at once) only when nothing is pending.
  let draining = false;
  let writer: Promise<void> = Promise.resolve();

  const drain = async () => {
    try {
      // Groups already enriched join the first statement.
      await null;
      while (pending.length > 0) {
        const batch = pending.splice(0, UPSERT_BATCH);
        const result = await upsertMany(FILE_FULL, batch, cancel);
        for (const item of result.written) {
          written.push(item);
          progress?.increment();
          onItem?.(item);
        }
        if (result.failure) failure ??= result.failure;
      }
    } finally {
      draining = false;
    }
  };
  await Promise.all(
    enriching.map(async (group) => {
      const items = await group;
      if (cancel?.aborted) return;
      pending.push(...items);
      if (draining) return;
      draining = true;
      writer = drain();
    }),
  );
  await writer;
  if (cancel?.aborted) cancel.throwIfAborted();
  if (failure) throw failure.error;
  return written;
}

/** What reading a folder found: its listing sorted against its known rows. */
interface FolderRead {
  knownRows: Map<string, KnownRow>;
  /** Every listed path, those past the cap included. */
  listed: Set<string>;
  existingFolders: Item[];
  existingFiles: Item[];
  addedFolders: Item[];
  addedFiles: Item[];
}

async function readFolder(folder: string, cancel: Cancel): Promise<App.Result<FolderRead>> {
  // Known rows first: a row the watcher writes while a big folder is being listed is then
  // either listed or not known, and never deleted as missing from the listing.
  const known = await query<KnownRow>(
    cancel,
    'SELECT path, mime_type, size, modified_at FROM photos WHERE parent_path = ?',
    [folder],
    ['path', 'mimeType', 'size', 'modifiedAt'],
  );

  let entries: ScanEntry[];
  try {
    entries = await scanDirectory(folder);
  } catch (e) {
    return Result.error({
      type: 'sync/scan_error',
      message: `Failed to scan ${folder}: ${messageOf(e)}`,
    });
  }

  const read: FolderRead = {
    knownRows: new Map(known.map((r) => [r.path, r])),
    // Entries past the cap count as present: they are only left alone.
    listed: new Set(entries.map((e) => e.path)),
    existingFolders: [],
    existingFiles: [],
    addedFolders: [],
    addedFiles: [],
  };
  for (const entry of entries.slice(0, ITEMS_MAX)) {
    const item = itemFromEntry(entry, folder);
    if (read.knownRows.has(item.path))
      (item.isFolder ? read.existingFolders : read.existingFiles).push(item);
    else (item.isFolder ? read.addedFolders : read.addedFiles).push(item);
  }
  return Result.ok(read);
}

async function writeFolder(
  read: FolderRead,
  enrichingAhead: Promise<Item[]>[] | undefined,
  onItem: OnItem | undefined,
  progress: SyncProgressSession | undefined,
  cancel: Cancel,
): Promise<Item[]> {
  const { knownRows, listed, existingFolders, existingFiles, addedFolders, addedFiles } = read;
  for (const path of knownRows.keys())
    if (!listed.has(path)) await deleteWithDescendants(path, cancel);

  // Known entries as listed need only their visit time; the others their listing fields.
  const same: string[] = [];
  const changedFolders: Item[] = [];
  const changedFiles: Item[] = [];
  for (const item of [...existingFolders, ...existingFiles]) {
    if (unchanged(item, knownRows.get(item.path) as KnownRow)) same.push(item.path);
    else (item.isFolder ? changedFolders : changedFiles).push(item);
  }
  await touchRows(same, cancel);
  await upsertAll(FOLDER, changedFolders, cancel);
  await upsertAll(FILE_METADATA, changedFiles, cancel);

  const added = addedFolders.length + addedFiles.length;
  if (added > 0) progress?.addTotal(added);
  const folders = await upsertMany(FOLDER, addedFolders, cancel);
  for (const item of folders.written) {
    progress?.increment();
    onItem?.(item);
  }
  if (folders.failure) throw folders.failure.error;

  const enriching = enrichingAhead ?? startEnriching(addedFiles, true, cancel);
  const written = await writeAddedFiles(enriching, onItem, progress, cancel);
  return [...existingFolders, ...existingFiles, ...addedFolders, ...written];
}

/** A folder read before its turn: its listing sorted against its rows, its new files' EXIF. */
interface Prepared {
  read: App.Result<FolderRead>;
  enriching?: Promise<Item[]>[];
}

async function syncFolderNow(
  folder: string,
  onItem: OnItem | undefined,
  progress: SyncProgressSession | undefined,
  cancel: Cancel,
  prepared?: Prepared,
): Promise<App.Result<Item[]>> {
  const read = prepared?.read ?? (await readFolder(folder, cancel));
  if (!read.ok) return read;
  return Result.ok(await writeFolder(read.value, prepared?.enriching, onItem, progress, cancel));
}

// The folder syncs under way, by folder: a second sync of a folder waits for the first, so no
// entry is ever read and written twice at once.
const folderSyncs = new Map<string, Promise<unknown>>();

/** A folder read ahead of its turn, without its lock; stale once a sync of it may have written. */
interface ReadAhead {
  folder: string;
  stale: boolean;
  prepared: Promise<Prepared>;
}

// The reads ahead not yet taken, by folder: a sync of the folder that starts makes them stale.
const readsAhead = new Map<string, Set<ReadAhead>>();

function readAhead(folder: string, cancel: Cancel): ReadAhead {
  const ahead: ReadAhead = {
    folder,
    stale: folderSyncs.has(folder),
    prepared: (async () => {
      const read = await readFolder(folder, cancel);
      return read.ok
        ? { read, enriching: startEnriching(read.value.addedFiles, false, cancel) }
        : { read };
    })(),
  };
  // A failure is met when its turn comes; one whose turn never comes must not go unhandled.
  ahead.prepared.catch(() => {});
  let set = readsAhead.get(folder);
  if (!set) readsAhead.set(folder, (set = new Set()));
  set.add(ahead);
  return ahead;
}

function dropReadAhead(ahead: ReadAhead): void {
  const set = readsAhead.get(ahead.folder);
  set?.delete(ahead);
  if (set?.size === 0) readsAhead.delete(ahead.folder);
}

function syncLocked(
  folder: string,
  onItem: OnItem | undefined,
  progress: SyncProgressSession | undefined,
  cancel: Cancel,
  prepared?: Prepared,
): Promise<App.Result<Item[]>> {
  const start = () => {
    for (const ahead of readsAhead.get(folder) ?? []) ahead.stale = true;
    return syncFolderNow(folder, onItem, progress, cancel, prepared);
  };
  const before = folderSyncs.get(folder);
  const run = before ? before.then(start) : start();
  const settled = run.then(
    () => {},
    () => {},
  );
  folderSyncs.set(folder, settled);
  void settled.then(() => {
    if (folderSyncs.get(folder) === settled) folderSyncs.delete(folder);
  });
  return run;
}

/**
 * Brings one folder's direct entries up to date: rows of vanished entries deleted, known ones
 * refreshed, new ones read and written, `onItem` and the progress told of each new one. Syncs of
 * the same folder run one after another. Rejects when a statement fails or `cancel` is raised.
 */
export function syncOneFolder(
  folder: string,
  onItem?: OnItem,
  progress?: SyncProgressSession,
  cancel?: Cancel,
): Promise<App.Result<Item[]>> {
  return syncLocked(folder, onItem, progress, cancel);
}

/**
 * Brings one folder's direct entries up to date (the root itself when no folder is given).
 * Once `cancel` is raised the sync writes nothing more and rejects with its reason.
 */
export async function syncFolder(
  rootPath: string,
  folderPath?: string,
  onItem?: OnItem,
  progress?: SyncProgressSession,
  cancel?: Cancel,
): Promise<App.Result<Item[]>> {
  try {
    return await syncOneFolder(folderPath ?? rootPath, onItem, progress, cancel);
  } finally {
    progress?.finish();
  }
}

/**
 * Syncs a folder and every folder below it, breadth first; unreadable subfolders are skipped.
 * `cancel` as for `syncFolder`. The next folder of the walk is read while one is written, and
 * written after it, so rows, `onItem` and the progress come folder by folder as without.
 */
export async function syncFolderDeep(
  rootPath: string,
  folderPath?: string,
  onItem?: OnItem,
  progress?: SyncProgressSession,
  cancel?: Cancel,
): Promise<App.Result<Item[]>> {
  const start = folderPath ?? rootPath;
  const all: Item[] = [];
  const queue = [start];
  // The folders after the current one, read while it is written, by queue index.
  const ahead = new Map<number, ReadAhead>();
  try {
    for (let next = 0; next < queue.length; next++) {
      const folder = queue[next] as string;
      const name = getFilename(folder);
      if (next > 0) progress?.setDetail(name);
      const early = ahead.get(next);
      ahead.delete(next);
      for (let k = next + 1; k <= next + FOLDERS_AHEAD && k < queue.length; k++)
        if (!ahead.has(k)) ahead.set(k, readAhead(queue[k] as string, cancel));
      let prepared: Prepared | undefined;
      if (early) {
        try {
          prepared = await early.prepared;
        } finally {
          dropReadAhead(early);
        }
        // Another sync of the folder began meanwhile, or waits: the read may be out of date.
        // Nothing runs between this test and the start of the sync below.
        if (early.stale || folderSyncs.has(folder)) prepared = undefined;
      }
      const result = await syncLocked(folder, onItem, progress, cancel, prepared);
      if (!result.ok) {
        if (next === 0) return result;
        console.warn(`[sync] skipping inaccessible folder ${name}: ${result.error.message}`);
        continue;
      }
      for (const item of result.value) {
        all.push(item);
        if (item.isFolder) queue.push(item.path);
      }
    }
    return Result.ok(all);
  } finally {
    for (const early of ahead.values()) dropReadAhead(early);
    progress?.finish();
  }
}

// ---- Changes ---------------------------------------------------------------------------------

/** Whether the path or a folder above it is in the set. */
function atOrBelowAny(path: string, folders: ReadonlySet<string>): boolean {
  if (folders.has(path) || folders.has('/')) return true;
  for (let k = path.lastIndexOf('/'); k > 0; k = path.lastIndexOf('/', k - 1))
    if (folders.has(path.slice(0, k))) return true;
  return false;
}

/**
 * The changes whose write (an add, an update, or the add a rename may turn into) a later change
 * makes stale: it touches the same path, or deletes or renames away the path or a folder above
 * it. Without this, a file that lived for a moment would leave a row behind. One pass from the
 * end, so a batch of a whole folder costs no more than its length times the path depth.
 */
function supersededChanges(changes: readonly ChangeEvent[]): Set<number> {
  const superseded = new Set<number>();
  const touched = new Set<string>();
  const removed = new Set<string>();
  for (let i = changes.length - 1; i >= 0; i--) {
    const { type, item, previousPath } = changes[i] as ChangeEvent;
    if (type === 'rename' && previousPath === undefined) continue;
    if (touched.has(item.path) || atOrBelowAny(item.path, removed)) superseded.add(i);
    touched.add(item.path);
    if (type === 'delete') removed.add(item.path);
    if (previousPath !== undefined && type === 'rename') {
      touched.add(previousPath);
      removed.add(previousPath);
    }
  }
  return superseded;
}

interface StoredRow {
  size: number | null;
  mimeType: string | null;
  modifiedAt: string | null;
}

function readRow(path: string, cancel: Cancel): Promise<StoredRow | undefined> {
  return queryOne<StoredRow>(
    cancel,
    'SELECT size, mime_type, modified_at FROM photos WHERE path = ?',
    [path],
    ['size', 'mimeType', 'modifiedAt'],
  );
}

/** Whether the entry's status says its content is not what the row was read from. */
function contentDiffers(item: Item, row: StoredRow): boolean {
  return (
    (item.size !== undefined && item.size !== row.size) ||
    (item.modifiedAt !== undefined && item.modifiedAt !== row.modifiedAt)
  );
}

/** What phase 2 must still write for a change. */
interface Write {
  item: Item;
  /** The row's analysis describes content the file no longer has. */
  stale?: boolean;
  /** A folder that arrived whole: everything below it is synced as well. */
  deep?: boolean;
  /** The file's enrichment, when it could start before phase 2. */
  enriched?: Promise<Item>;
}

/**
 * Takes away the analysis of photos (vector rows, faces, tags, the `photos_ai` marker), so that
 * the analysis task sees them as new; the tags leave the full-text index through their trigger.
 */
async function dropAnalyses(paths: readonly string[], cancel: Cancel): Promise<void> {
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

/**
 * Moves every row below `from` under `to`, rewriting `path` and `parent_path` by exact prefix.
 * A row whose new path is taken (a sync of the folder at its new place got there first) stays
 * behind and is removed with whatever else is left below `from`: the folder is no longer there.
 */
async function moveDescendants(from: string, to: string, cancel: Cancel): Promise<void> {
  const below = belowCondition(from);
  // Lengths counted by SQLite itself, in characters, as `substr` counts them.
  await execute(
    cancel,
    'UPDATE OR IGNORE photos SET path = ? || substr(path, length(?) + 1), ' +
      'parent_path = CASE WHEN parent_path = ? THEN ? ' +
      'ELSE ? || substr(parent_path, length(?) + 1) END, ' +
      `updated_at = ? WHERE ${below.sql}`,
    [to, from, from, to, to, from, now(), ...below.params],
  );
  const left = await queryOne<{ one: number }>(
    cancel,
    `SELECT 1 FROM photos WHERE ${below.sql} LIMIT 1`,
    below.params,
    ['one'],
  );
  if (!left) return;
  cancel?.throwIfAborted();
  await cleanupVec0ForPathPrefix(from);
  await execute(cancel, `DELETE FROM photos WHERE ${below.sql}`, below.params);
}

async function moveOwnRow(item: Item, previousPath: string, cancel: Cancel): Promise<void> {
  await execute(
    cancel,
    'UPDATE photos SET path = ?, filename = ?, parent_path = ?, updated_at = ? WHERE path = ?',
    [item.path, item.filename, item.parentPath ?? null, now(), previousPath],
  );
}

/**
 * Applies one rename; answers what phase 2 must still write: the item when the old path had no
 * row (the rename is an add; a folder that arrives so is synced deep), or when the file at the
 * new path differs in content or type from the row it now has.
 */
async function applyRename(
  item: Item,
  previousPath: string,
  cancel: Cancel,
): Promise<Write | undefined> {
  const old = await readRow(previousPath, cancel);
  const moved = item.path !== previousPath;
  const target = moved ? await readRow(item.path, cancel) : undefined;

  if (!old) {
    // Rows below a folder move even when its own row is missing.
    if (item.isFolder && moved) await moveDescendants(previousPath, item.path, cancel);
    if (!target) return { item, deep: item.isFolder };
    // A row already at the new path: put there by the data source's own rename, or the photo
    // a program saved by renaming a temporary file over it. It keeps its id unless the content
    // changed, and then it is read again.
    if (item.isFolder || !contentDiffers(item, target)) return undefined;
    return { item, stale: true };
  }

  // The new path's row (and anything below it) is replaced by the moved one.
  if (target) await deleteWithDescendants(item.path, cancel);
  if (item.isFolder) {
    if (moved) await moveDescendants(previousPath, item.path, cancel);
    await moveOwnRow(item, previousPath, cancel);
    return undefined;
  }
  await moveOwnRow(item, previousPath, cancel);
  const changed = contentDiffers(item, old);
  const typeChanged = (item.mimeType ?? null) !== old.mimeType;
  return changed || typeChanged ? { item, stale: changed } : undefined;
}

/**
 * Runs `all` for the items, `UPSERT_BATCH` to a statement, in order; a batch whose statement
 * fails is run again with `one` per item, so only the items that fail alone are lost. Rejects,
 * once the rest ran, with the first failure; a raised `cancel` stops at once.
 */
async function inBatches<T>(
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
function deleteAllWithDescendants(paths: readonly string[], cancel: Cancel): Promise<void> {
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

/** Writes only the new modification time of files whose content is as their rows say. */
function writeTimes(items: readonly Item[], cancel: Cancel): Promise<void> {
  return inBatches(
    items,
    (batch) =>
      execute(
        cancel,
        'UPDATE photos SET modified_at = c.value ->> 1, updated_at = ? ' +
          'FROM json_each(?) AS c WHERE photos.path = c.value ->> 0',
        [now(), JSON.stringify(batch.map((item) => [item.path, item.modifiedAt ?? null]))],
      ),
    (item) =>
      execute(cancel, 'UPDATE photos SET modified_at = ?, updated_at = ? WHERE path = ?', [
        item.modifiedAt ?? null,
        now(),
        item.path,
      ]),
    cancel,
  );
}

/**
 * The updates: a file whose row has its size gets only the new time; every other update is left
 * for phase 2, marked stale when it has a row.
 */
async function applyUpdates(
  items: readonly Item[],
  waiting: Write[],
  cancel: Cancel,
): Promise<void> {
  if (items.length === 0) return;
  const rows = await query<{ path: string; size: number | null }>(
    cancel,
    `SELECT path, size FROM photos WHERE path IN ${JSON_LIST}`,
    [JSON.stringify(items.map((item) => item.path))],
    ['path', 'size'],
  );
  const sizes = new Map(rows.map((r) => [r.path, r.size]));
  const timeOnly: Item[] = [];
  for (const item of items) {
    const size = sizes.get(item.path);
    if (size !== undefined && size !== null && size === item.size) timeOnly.push(item);
    else waiting.push({ item, stale: sizes.has(item.path) });
  }
  await writeTimes(timeOnly, cancel);
  for (const item of timeOnly)
    console.log(`[sync] mtime-only update for ${item.filename} (size unchanged)`);
}

/** Each item's enrichment, a group of them to an EXIF call; a cancelled one keeps the item. */
function enrichEach(items: readonly Item[], cancel: Cancel): Promise<Item>[] {
  const groups = startEnriching(items, false, cancel);
  return items.map((item, k) =>
    (groups[Math.floor(k / EXIF_BATCH)] as Promise<Item[]>).then(
      (enriched) => enriched[k % EXIF_BATCH] ?? item,
    ),
  );
}

/**
 * Phase 2: the folders, then the files, enriched a few at a time and written a batch to a
 * statement as their enrichment comes in (a stale file's analysis dropped first). Every write
 * that can be made is made; then the call rejects with the first failure.
 */
async function writeAll(writes: readonly Write[], cancel: Cancel): Promise<void> {
  const started = performance.now();
  const rate = (n: number) => Math.round(n / Math.max((performance.now() - started) / 1000, 0.001));
  let done = 0;
  const count = (n: number) => {
    const before = done;
    done += n;
    if (Math.floor(done / LOG_EVERY) > Math.floor(before / LOG_EVERY) && done < writes.length)
      console.log(`[sync] wrote ${done}/${writes.length} changes (${rate(done)}/s)`);
  };
  let failure: { error: unknown } | undefined;

  const folders = await upsertMany(
    FOLDER,
    writes.filter((w) => w.item.isFolder).map((w) => w.item),
    cancel,
  );
  count(folders.written.length);
  failure ??= folders.failure;

  const files = writes.filter((w) => !w.item.isFolder);
  const late = enrichEach(
    files.filter((w) => !w.enriched).map((w) => w.item),
    cancel,
  );
  let nextLate = 0;
  const enriched = files.map((w) => w.enriched ?? (late[nextLate++] as Promise<Item>));
  for (let start = 0; start < files.length && !cancel?.aborted; start += UPSERT_BATCH) {
    const batch = files.slice(start, start + UPSERT_BATCH);
    const items = await Promise.all(enriched.slice(start, start + UPSERT_BATCH));
    let keep = items;
    try {
      await dropAnalyses(
        batch.filter((w) => w.stale).map((w) => w.item.path),
        cancel,
      );
    } catch (e) {
      cancel?.throwIfAborted();
      // Content the analysis no longer describes is not written under it.
      failure ??= { error: e };
      keep = items.filter((_, k) => !batch[k]?.stale);
    }
    const written = await upsertMany(FILE_FULL, keep, cancel);
    count(written.written.length);
    failure ??= written.failure;
  }
  cancel?.throwIfAborted();
  console.log(`[sync] wrote ${done} changes (${rate(done)}/s)`);
  if (failure) throw failure.error;
}

/**
 * Applies watcher or rescan changes. Phase 1 runs deletes, renames and the cheap updates in list
 * order (each must see the ones before); phase 2 enriches and writes the adds and updates. The
 * deletes and updates between two renames go together, the deletes first: an update a later
 * delete covers is superseded anyway, and no delete depends on an update. A failing statement
 * rejects the call, and so does a raised `cancel` (before the next statement).
 */
export async function syncChanges(
  changes: readonly ChangeEvent[],
  cancel?: Cancel,
): Promise<App.Result<PathRename[]>> {
  const superseded = supersededChanges(changes);
  const renames: PathRename[] = [];
  const waiting: Write[] = [];
  // The added files' EXIF is read while the deletes, renames and updates run.
  const adds = changes.filter(
    ({ type, item }, index) => type === 'add' && !item.isFolder && !superseded.has(index),
  );
  const early = new Map(
    enrichEach(
      adds.map((c) => c.item),
      cancel,
    ).map((enriched, k) => [adds[k] as ChangeEvent, enriched]),
  );
  let deletes: string[] = [];
  let updates: Item[] = [];
  const flush = async () => {
    const [d, u] = [deletes, updates];
    deletes = [];
    updates = [];
    await deleteAllWithDescendants(d, cancel);
    await applyUpdates(u, waiting, cancel);
  };

  for (const [index, change] of changes.entries()) {
    const { item } = change;
    switch (change.type) {
      case 'delete':
        deletes.push(item.path);
        break;
      case 'rename': {
        if (change.previousPath === undefined) break;
        await flush();
        const write = await applyRename(item, change.previousPath, cancel);
        renames.push({ oldPath: change.previousPath, newPath: item.path, isFolder: item.isFolder });
        if (write && !superseded.has(index)) waiting.push(write);
        break;
      }
      case 'add': {
        const enriched = early.get(change);
        if (!superseded.has(index)) waiting.push(enriched ? { item, enriched } : { item });
        break;
      }
      case 'update':
        if (!superseded.has(index)) updates.push(item);
        break;
    }
  }
  await flush();

  if (waiting.length > 0) await writeAll(waiting, cancel);
  // Folders that arrived whole (renamed in from a name without a row): their rows so far are
  // their own; what is inside them comes from a listing.
  for (const { item } of waiting.filter((w) => w.deep))
    await syncFolderDeep(item.path, item.path, undefined, undefined, cancel);
  return Result.ok(renames);
}
