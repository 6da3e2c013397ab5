import { blobParam, type BlobParam } from '$lib/bridge';
import {
  FIND_DUPLICATES_MAX_HAMMING,
  FIND_SIMILAR_K,
  FIND_SIMILAR_MAX_DISTANCE,
} from '$lib/app/config';
import { query, queryOne } from '$lib/db/client';
import {
  mapPhotoRow,
  PHOTO_AI_JOIN,
  PHOTO_COLUMNS,
  PHOTO_SELECT,
  type Item,
  type PhotoRowRaw,
} from '$lib/db/photo-columns';
import { scopeCondition, sortTerms } from './query';
import type { SortSpec } from './types';

/** sqlite-vec refuses nearest-neighbour queries with a larger k. */
export const VEC_KNN_MAX_K = 4096;

function hexLength(blob: BlobParam): number {
  return blob.__hex.length / 2;
}

function hexToBytes(hex: string): Uint8Array {
  const bytes = new Uint8Array(hex.length >> 1);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return bytes;
}

export interface FindSimilarOptions {
  /** Most photos to return. */
  limit?: number;
  /** Only photos in this folder's subtree. */
  scope?: string;
  /** Orderings among photos at the same distance. */
  sort?: readonly SortSpec[];
}

/** Photos that look like the source photo, nearest first; nothing when it has no embedding. */
export async function findSimilar(
  sourcePath: string,
  { limit = FIND_SIMILAR_K, scope, sort }: FindSimilarOptions = {},
): Promise<Item[]> {
  if (limit < 1) return [];
  if (scope === undefined) return nearestPhotos(sourcePath, limit, sort);

  const source = await queryOne<{ rowid: number; embedding: string | null }>(
    'SELECT p.rowid, hex(a.embedding) AS embedding FROM photos p ' +
      'LEFT JOIN photos_ai a ON a.path = p.path WHERE p.path = ?',
    [sourcePath],
    ['rowid', 'embedding'],
  );
  if (!source?.embedding) return [];
  const vector = blobParam(hexToBytes(source.embedding));
  if ((await scopeSize(scope)) > SCOPE_SCAN_MAX) {
    const found = await nearestInScope(vector, source.rowid, scope, limit, VEC_KNN_MAX_K, sort);
    if (found) return found;
  }
  return scanScope(vector, sourcePath, scope, limit, sort);
}

/**
 * The whole library's nearest photos in one statement: the source's row and stored vector, its
 * nearest-neighbour query and the photos of the neighbours. The joins are CROSS JOINs, which
 * keep the order of the loops as written, so the rows come out in the order of the
 * nearest-neighbour query (equal distances included) with no sort; a source without a row or
 * a vector makes no query at all. Orderings asked for sort only photos at the same distance.
 */
async function nearestPhotos(
  sourcePath: string,
  limit: number,
  sort: readonly SortSpec[] | undefined,
): Promise<Item[]> {
  const within = sortTerms(sort);
  // Room for the source itself and for vector rows of photos that are gone.
  const k = Math.min(2 * limit + 1, VEC_KNN_MAX_K);
  const rows = await query<PhotoRowRaw>(
    `SELECT ${PHOTO_SELECT} FROM photos s ` +
      'CROSS JOIN photos_ai sa ON sa.path = s.path AND length(sa.embedding) > 0 ' +
      'CROSS JOIN photo_embeddings e ON e.embedding MATCH vec_f32(sa.embedding) AND e.k = ? ' +
      'CROSS JOIN photos p ON p.rowid = e.rowid ' +
      `${PHOTO_AI_JOIN} ` +
      'WHERE s.path = ? AND e.rowid != s.rowid AND e.distance <= ? ' +
      (within.length > 0 ? `ORDER BY ${['e.distance', ...within].join(', ')} ` : '') +
      'LIMIT ?',
    [k, sourcePath, FIND_SIMILAR_MAX_DISTANCE, limit],
    PHOTO_COLUMNS,
  );
  return rows.map((row) => mapPhotoRow(row));
}

/**
 * Row ids of the `k` nearest vectors within the distance, nearest first, the source left out;
 * `whole` when no vector within the distance can lie beyond them (fewer than k came back, or
 * the last is farther than the distance). Not cut to a limit: rows of vanished photos drop out
 * only when the photos are fetched.
 */
async function nearest(
  vector: BlobParam,
  sourceRowid: number,
  k: number,
): Promise<{ kept: Ranked[]; whole: boolean }> {
  const matches = await query<{ rowid: number; distance: number | null }>(
    'SELECT rowid, distance FROM photo_embeddings WHERE embedding MATCH vec_f32(?) AND k = ? ORDER BY distance',
    [vector, k],
    ['rowid', 'distance'],
  );
  const last = matches[matches.length - 1]?.distance;
  const whole =
    matches.length < k || (typeof last === 'number' && last > FIND_SIMILAR_MAX_DISTANCE);
  const kept = matches.filter(
    (m): m is Ranked =>
      m.rowid !== sourceRowid && m.distance !== null && m.distance <= FIND_SIMILAR_MAX_DISTANCE,
  );
  return { kept, whole };
}

/** A vector row within the distance. */
interface Ranked {
  rowid: number;
  distance: number;
}

/**
 * The photos of `kept` (within the scope, when given), in its order, at most `limit`; the
 * orderings asked for sort only photos at the same distance. The rows are read by row id from
 * the list in one parameter, which carries each distance and rank into the ordering.
 */
async function fetchRanked(
  kept: Ranked[],
  limit: number,
  scope?: string,
  sort?: readonly SortSpec[],
): Promise<Item[]> {
  if (kept.length === 0) return [];
  const inScope = scope !== undefined ? scopeCondition(scope) : undefined;
  const order = ["r.value ->> '$[1]'", ...sortTerms(sort), 'r.key'].join(', ');
  const rows = await query<PhotoRowRaw>(
    `SELECT ${PHOTO_SELECT} FROM json_each(?) r ` +
      `CROSS JOIN photos p ON p.rowid = r.value ->> '$[0]' ${PHOTO_AI_JOIN}` +
      (inScope ? ` WHERE ${inScope.sql}` : '') +
      ` ORDER BY ${order} LIMIT ?`,
    [JSON.stringify(kept.map((k) => [k.rowid, k.distance])), ...(inScope?.params ?? []), limit],
    PHOTO_COLUMNS,
  );
  return rows.map((row) => mapPhotoRow(row));
}

/**
 * Above this many photos in a scope, the nearest-neighbour query over the whole library is
 * tried before the scope's own vectors are read one by one: it costs less from about this size.
 */
export const SCOPE_SCAN_MAX = 20000;

/** The scope's rows, counted up to one past `SCOPE_SCAN_MAX`. */
async function scopeSize(scope: string): Promise<number> {
  const inScope = scopeCondition(scope);
  const counted = await queryOne<{ n: number }>(
    `SELECT count(*) AS n FROM (SELECT 1 FROM photos p WHERE ${inScope.sql} LIMIT ?)`,
    [...inScope.params, SCOPE_SCAN_MAX + 1],
    ['n'],
  );
  return counted?.n ?? 0;
}

/**
 * The scope's photos within the distance, nearest first, from one nearest-neighbour query of
 * `k` rows over the whole library; null when that query cannot be known to hold all of them.
 */
export async function nearestInScope(
  vector: BlobParam,
  sourceRowid: number,
  scope: string,
  limit: number,
  k: number = VEC_KNN_MAX_K,
  sort?: readonly SortSpec[],
): Promise<Item[] | null> {
  const { kept, whole } = await nearest(vector, sourceRowid, k);
  return whole ? fetchRanked(kept, limit, scope, sort) : null;
}

/**
 * The exact distance of every photo in the scope. The nearest-neighbour query cannot take the
 * scope and its k is capped, so over-fetching would miss photos of a large scope; the photos'
 * own copies of their vectors are read by path, which the vector table cannot do quickly.
 */
async function scanScope(
  vector: BlobParam,
  sourcePath: string,
  scope: string,
  limit: number,
  sort: readonly SortSpec[] | undefined,
): Promise<Item[]> {
  const inScope = scopeCondition(scope);
  const order = ['similarity_distance', ...sortTerms(sort, 'p')].join(', ');
  const rows = await query<PhotoRowRaw>(
    // The distance comes last and falls outside the field names. A stored vector of another
    // size would make the distance function fail the whole search: it is skipped instead.
    `SELECT * FROM (SELECT ${PHOTO_SELECT}, ` +
      'CASE WHEN length(a.embedding) = ? THEN vec_distance_cosine(a.embedding, ?) END AS similarity_distance ' +
      `FROM photos p JOIN photos_ai a ON a.path = p.path WHERE ${inScope.sql} AND p.path != ?) p ` +
      `WHERE similarity_distance <= ? ORDER BY ${order} LIMIT ?`,
    [hexLength(vector), vector, ...inScope.params, sourcePath, FIND_SIMILAR_MAX_DISTANCE, limit],
    [...PHOTO_COLUMNS],
  );
  return rows.map((row) => mapPhotoRow(row));
}

/**
 * Near-duplicates of the source photo by perceptual hash, closest first; the items carry
 * `distance`. The orderings asked for sort only photos at the same distance.
 */
export async function findDuplicates(
  sourcePath: string,
  scope?: string,
  sort?: readonly SortSpec[],
): Promise<(Item & { distance: number })[]> {
  const stored = await queryOne<{ phash: string | null }>(
    'SELECT hex(phash) as phash FROM photos_ai WHERE path = ?',
    [sourcePath],
    ['phash'],
  );
  if (!stored?.phash) return [];
  const hash = blobParam(hexToBytes(stored.phash));
  const inScope = scope !== undefined ? scopeCondition(scope) : undefined;
  const rows = await query<PhotoRowRaw>(
    `SELECT ${PHOTO_SELECT}, hamming_distance(a.phash, ?) as distance FROM photos p ` +
      `JOIN photos_ai a ON p.path = a.path ` +
      `WHERE a.phash IS NOT NULL AND hamming_distance(a.phash, ?) <= ? AND p.path != ?` +
      (inScope ? ` AND ${inScope.sql}` : '') +
      ` ORDER BY ${['distance', ...sortTerms(sort)].join(', ')}`,
    [hash, hash, FIND_DUPLICATES_MAX_HAMMING, sourcePath, ...(inScope?.params ?? [])],
    [...PHOTO_COLUMNS, 'distance'],
  );
  return rows.map((row) => ({ ...mapPhotoRow(row), distance: row.distance as number }));
}
