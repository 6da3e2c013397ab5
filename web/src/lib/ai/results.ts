/**
 * The analysis results store: a photo's embedding, hash, faces and tags, the clean-ups of the
 * vector rows, and the clearing of every result. The vector tables take part in no foreign
 * key, so their rows go first, while the photos' row ids and the faces' ids can still be
 * looked up. Nothing here runs in a transaction: the statements go one by one.
 */
import { aiLoadTagVocab, blobParam, float32ToBytes, type PhotoAiFace } from '$lib/bridge';
import { execute, query, queryOne } from '$lib/db/client';
import {
  belowCondition,
  subtreeCondition,
  subtreesCondition,
  type Condition,
} from '$lib/db/subtree';
import { faceIdToRowid } from '$lib/faces/embedding';
import type { PhotoAiInfo } from '$lib/tasks';

/** What `persistAiResults` stores: a photo's analysis without its tag scores. */
export interface PhotoProcessingResult {
  embedding: number[];
  phash: number[];
  faces: PhotoAiFace[];
}

export interface TagVocabulary {
  /** Position i names row i of the tag-embedding matrix. */
  names: string[];
}

/** Fresh face ids drawn before a face whose vector row id stays taken is given up. */
const FACE_ID_DRAWS = 8;

function isUniqueFailure(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return text.includes('UNIQUE constraint failed');
}

/**
 * One face row with its vector row. A face id whose vector row id is taken (another id with
 * the same hash) is drawn again, so no face is left without its own vector.
 */
async function insertFace(path: string, face: PhotoAiFace): Promise<void> {
  const vector = JSON.stringify(face.embedding);
  let lastFailure: unknown = `Execute error: no free face vector row id in ${FACE_ID_DRAWS} draws`;
  for (let draw = 0; draw < FACE_ID_DRAWS; draw++) {
    const id = crypto.randomUUID();
    const rowid = faceIdToRowid(id);
    const taken = await query('SELECT rowid FROM face_embeddings WHERE rowid = ?', [rowid], []);
    if (taken.length > 0) continue;
    const { x, y, w, h } = face.bbox;
    await execute(
      'INSERT INTO faces (id, photo_path, bbox_x, bbox_y, bbox_w, bbox_h, embedding) ' +
        'VALUES (?, ?, ?, ?, ?, ?, ?)',
      [id, path, x, y, w, h, blobParam(float32ToBytes(face.embedding))],
    );
    try {
      await execute('INSERT INTO face_embeddings(rowid, embedding) VALUES(?, vec_f32(?))', [
        rowid,
        vector,
      ]);
      return;
    } catch (failure) {
      await execute('DELETE FROM faces WHERE id = ?', [id]);
      if (!isUniqueFailure(failure)) throw failure;
      lastFailure = failure;
    }
  }
  throw lastFailure;
}

/**
 * Stores a photo's analysis. The `photos_ai` row, the marker of an analysed photo, is written
 * last: an attempt that fails midway leaves the photo unanalysed, and the next attempt's
 * deletions clear what this one left. A photo no longer in the library is skipped.
 */
export async function persistAiResults(path: string, result: PhotoProcessingResult): Promise<void> {
  const photo = await queryOne<{ rowid: number }>(
    'SELECT rowid FROM photos WHERE path = ?',
    [path],
    ['rowid'],
  );
  if (!photo) return;
  // The vector table cannot replace a row in one statement.
  await execute('DELETE FROM photo_embeddings WHERE rowid = ?', [photo.rowid]);
  await execute('INSERT INTO photo_embeddings(rowid, embedding) VALUES(?, vec_f32(?))', [
    photo.rowid,
    JSON.stringify(result.embedding),
  ]);
  const old = await query<{ id: string }>(
    'SELECT id FROM faces WHERE photo_path = ?',
    [path],
    ['id'],
  );
  for (const { id } of old)
    await execute('DELETE FROM face_embeddings WHERE rowid = ?', [faceIdToRowid(id)]);
  if (old.length > 0) await execute('DELETE FROM faces WHERE photo_path = ?', [path]);
  for (const face of result.faces) await insertFace(path, face);
  await execute(
    'INSERT INTO photos_ai (path, embedding, phash, processed_at) VALUES (?, ?, ?, ?) ' +
      'ON CONFLICT (path) DO UPDATE SET embedding = excluded.embedding, ' +
      'phash = excluded.phash, processed_at = excluded.processed_at',
    [
      path,
      blobParam(float32ToBytes(result.embedding)),
      blobParam(result.phash),
      new Date().toISOString(),
    ],
  );
}

/** The tag write: the names in score order; the trigger re-indexes the photo's text entry. */
export async function writePhotoTags(path: string, names: readonly string[]): Promise<void> {
  if (names.length === 0) return;
  await execute('UPDATE photos_ai SET tags = ? WHERE path = ?', [JSON.stringify(names), path]);
}

async function cleanupVectors(photos: (column: string) => Condition): Promise<void> {
  // One read for both kinds, and only the photos that have a vector row: a lookup each within
  // the statement, where a delete each would be a statement per photo.
  const rows = photos('p.path');
  const found = await query<{ rowid: number | null; id: string | null }>(
    `SELECT p.rowid, NULL FROM photos p WHERE ${rows.sql} ` +
      'AND EXISTS (SELECT 1 FROM photo_embeddings e WHERE e.rowid = p.rowid) ' +
      `UNION ALL SELECT NULL, f.id FROM faces f INNER JOIN photos p ON p.path = f.photo_path WHERE ${rows.sql}`,
    [...rows.params, ...rows.params],
    ['rowid', 'id'],
  );
  for (const { rowid } of found)
    if (rowid !== null) await execute('DELETE FROM photo_embeddings WHERE rowid = ?', [rowid]);
  for (const { id } of found)
    if (id !== null)
      await execute('DELETE FROM face_embeddings WHERE rowid = ?', [faceIdToRowid(id)]);
}

/** The vector rows of a file or folder and of everything below it. */
export function cleanupVec0ForDelete(path: string): Promise<void> {
  return cleanupVectors((column) => subtreeCondition(path, column));
}

/** The vector rows of several files or folders and of everything below each. */
export function cleanupVec0ForDeleteAll(paths: readonly string[]): Promise<void> {
  return cleanupVectors((column) => subtreesCondition(paths, column));
}

/** The vector rows of every photo below a root (the root's own row not included). */
export function cleanupVec0ForPathPrefix(rootPath: string): Promise<void> {
  return cleanupVectors((column) => belowCondition(rootPath, column));
}

async function rowids(sql: string): Promise<number[]> {
  return (await query<{ rowid: number }>(sql, [], ['rowid'])).map((r) => r.rowid);
}

/**
 * Removes every analysis result. The vector rows are taken from the vector tables as well,
 * since an interrupted analysis can leave some behind without a `photos_ai` row.
 */
export async function clearOnDeviceAiData(): Promise<void> {
  const photoRows = new Set([
    ...(await rowids('SELECT p.rowid FROM photos p INNER JOIN photos_ai a ON p.path = a.path')),
    ...(await rowids('SELECT rowid FROM photo_embeddings')),
  ]);
  for (const rowid of photoRows)
    await execute('DELETE FROM photo_embeddings WHERE rowid = ?', [rowid]);
  const faceIds = await query<{ id: string }>('SELECT id FROM faces', [], ['id']);
  const faceRows = new Set([
    ...faceIds.map((f) => faceIdToRowid(f.id)),
    ...(await rowids('SELECT rowid FROM face_embeddings')),
  ]);
  for (const rowid of faceRows)
    await execute('DELETE FROM face_embeddings WHERE rowid = ?', [rowid]);
  await execute('DELETE FROM faces');
  await execute('DELETE FROM people');
  // The full-text index is contentless: the tags leave it only through the tag trigger.
  await execute('UPDATE photos_ai SET tags = NULL WHERE tags IS NOT NULL');
  await execute('DELETE FROM photos_ai');
}

let vocabulary: Promise<TagVocabulary> | undefined;

/** The tag vocabulary, read from the native side once; a failure is not kept. */
export function loadTagVocabulary(): Promise<TagVocabulary> {
  if (!vocabulary) {
    const loading = aiLoadTagVocab().then((names) => ({ names }));
    vocabulary = loading;
    loading.catch(() => {
      if (vocabulary === loading) vocabulary = undefined;
    });
  }
  return vocabulary;
}

/** The `tags` text of a photo's analysis, or undefined when it has none. */
export function queryPhotoAiInfo(path: string): Promise<PhotoAiInfo | undefined> {
  return queryOne<PhotoAiInfo>('SELECT tags FROM photos_ai WHERE path = ?', [path], ['tags']);
}
