import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { blobParam, float32ToBytes } from '$lib/bridge';
import { execute, query, queryOne } from '$lib/db/client';
import { findDuplicates, findSimilar, nearestInScope, VEC_KNN_MAX_K } from './semantic';
import { openTestLibrary, vectorAtDistance, type Photo } from './testing';

const library = await openTestLibrary();
afterAll(() => library?.close());

const hash = (first: number) => [first, 0, 0, 0, 0];
const inverse = (first: number) => [first, 0xff, 0xff, 0xff, 0xff];

/** A unit vector at this cosine distance from a second base, itself at distance 1 from the first. */
function aroundSecond(distance: number): number[] {
  return vectorAtDistance(distance).map((_, i, v) => (i < 2 ? 0 : (v[i - 2] ?? 0)));
}

const photos: Photo[] = [
  // Stored first, so they lead the vector table's first chunk; more of them than the
  // nearest-neighbour query over-fetches for a limit of 2.
  ...Array.from({ length: 6 }, (_, i) => ({
    path: `/lib/zero/z${i}.jpg`,
    embedding: new Array<number>(768).fill(0),
  })),
  { path: '/lib/src.jpg', embedding: vectorAtDistance(0), phash: hash(0) },
  { path: '/lib/copy.jpg', phash: hash(0) },
  { path: '/lib/in/n1.jpg', embedding: vectorAtDistance(0.05), phash: hash(0x01) },
  { path: '/lib/in/n2.jpg', embedding: vectorAtDistance(0.01), phash: hash(0x1f) },
  { path: '/lib/in/n3.jpg', embedding: vectorAtDistance(0.15), phash: hash(0x3f) },
  { path: '/lib/in/far.jpg', embedding: vectorAtDistance(0.5), tags: ['no hash'] },
  { path: '/lib/in/sub/n4.jpg', embedding: vectorAtDistance(0.1) },
  { path: '/lib/inside/o2.jpg', embedding: vectorAtDistance(0.03) },
  { path: '/lib/out/o1.jpg', embedding: vectorAtDistance(0.02), phash: hash(0x03) },
  { path: '/lib/gone.jpg', embedding: vectorAtDistance(0) },
  { path: '/lib/plain.jpg' },
  ...Array.from({ length: 60 }, (_, i) => ({
    path: `/lib/many/m${String(i).padStart(2, '0')}.jpg`,
    embedding: vectorAtDistance(0.199 - i * 0.0005),
  })),
  ...Array.from({ length: 5 }, (_, i) => ({
    path: `/lib/many/far${i}.jpg`,
    embedding: vectorAtDistance(0.3),
  })),
  // Equal distances around a source of their own, far from the others.
  { path: '/lib/tie/src.jpg', embedding: aroundSecond(0), phash: inverse(0xff) },
  { path: '/lib/tie/b.jpg', embedding: aroundSecond(0.1), phash: inverse(0xfe) },
  { path: '/lib/tie/A.jpg', embedding: aroundSecond(0.1), phash: inverse(0xfd) },
  { path: '/lib/tie/d.jpg', embedding: aroundSecond(0.1), phash: inverse(0xfb) },
  { path: '/lib/tie/c.jpg', embedding: aroundSecond(0.05), phash: inverse(0xfc) },
];

const paths = (items: { path: string }[]) => items.map((item) => item.path);

// Loading thousands of rows through korvo-ipc is set-up, not a test: it gets a limit of its own.
const LOAD_LIMIT = 120_000;

describe.skipIf(!library)('similar and duplicate photos', () => {
  beforeAll(async () => {
    await library!.add(photos);
    // A photo removed without its vector row.
    await execute('DELETE FROM photos WHERE path = ?', ['/lib/gone.jpg']);
    // A stored vector of the wrong size.
    await library!.add([{ path: '/lib/in/odd.jpg' }]);
    await execute("INSERT INTO photos_ai (path, embedding, processed_at) VALUES (?, ?, 'now')", [
      '/lib/in/odd.jpg',
      blobParam([0, 0, 128, 63]),
    ]);
  }, LOAD_LIMIT);

  it('finds the nearest photos within the distance, never the source or vanished ones', async () => {
    const nearest = await findSimilar('/lib/src.jpg', { limit: 8 });
    expect(paths(nearest)).toEqual([
      '/lib/in/n2.jpg',
      '/lib/out/o1.jpg',
      '/lib/inside/o2.jpg',
      '/lib/in/n1.jpg',
      '/lib/in/sub/n4.jpg',
      '/lib/in/n3.jpg',
      '/lib/many/m59.jpg',
      '/lib/many/m58.jpg',
    ]);
    expect(nearest[0]).toMatchObject({
      filename: 'n2.jpg',
      isFolder: false,
      parentPath: '/lib/in',
    });
    expect(nearest[0]).not.toHaveProperty('rowid');
    // A vanished photo's vector row does not take a place.
    expect(paths(await findSimilar('/lib/src.jpg', { limit: 2 }))).toEqual([
      '/lib/in/n2.jpg',
      '/lib/out/o1.jpg',
    ]);
  });

  it('keeps a scoped search to the exact subtree', async () => {
    expect(paths(await findSimilar('/lib/src.jpg', { scope: '/lib/in' }))).toEqual([
      '/lib/in/n2.jpg',
      '/lib/in/n1.jpg',
      '/lib/in/sub/n4.jpg',
      '/lib/in/n3.jpg',
    ]);
  });

  it('returns the nearest of many photos in scope, in distance order', async () => {
    const found = paths(await findSimilar('/lib/src.jpg', { scope: '/lib/many' }));
    const expected = Array.from({ length: 50 }, (_, i) => `/lib/many/m${59 - i}.jpg`);
    expect(found).toEqual(expected);
  });

  it('answers nothing for a photo without an embedding or row', async () => {
    expect(await findSimilar('/lib/plain.jpg')).toEqual([]);
    expect(await findSimilar('/lib/missing.jpg')).toEqual([]);
    expect(await findSimilar('/lib/src.jpg', { limit: 0 })).toEqual([]);
  });

  it('finds duplicates by Hamming distance, closest first', async () => {
    const found = await findDuplicates('/lib/src.jpg');
    expect(found.map((item) => [item.path, item.distance])).toEqual([
      ['/lib/copy.jpg', 0],
      ['/lib/in/n1.jpg', 1],
      ['/lib/out/o1.jpg', 2],
      ['/lib/in/n2.jpg', 5],
    ]);
    expect(paths(await findDuplicates('/lib/src.jpg', '/lib/in'))).toEqual([
      '/lib/in/n1.jpg',
      '/lib/in/n2.jpg',
    ]);
    expect(await findDuplicates('/lib/in/far.jpg')).toEqual([]);
    expect(await findDuplicates('/lib/plain.jpg')).toEqual([]);
    expect(await findDuplicates('/lib/missing.jpg')).toEqual([]);
  });

  it('keeps the distance order under a sort, which orders equal distances only', async () => {
    const names = (items: { filename: string }[]) => items.map((item) => item.filename).join(' ');
    const byName = (direction: 'asc' | 'desc') => [{ field: 'name' as const, direction }];
    const source = await queryOne<{ rowid: number }>(
      'SELECT rowid FROM photos WHERE path = ?',
      ['/lib/tie/src.jpg'],
      ['rowid'],
    );
    const vector = blobParam(float32ToBytes(aroundSecond(0)));
    for (const [direction, ties] of [
      ['asc', 'A.jpg b.jpg d.jpg'],
      ['desc', 'd.jpg b.jpg A.jpg'],
    ] as const) {
      const sort = byName(direction);
      // The whole library's nearest, a scope read whole, and a scope from one query.
      expect(names(await findSimilar('/lib/tie/src.jpg', { sort }))).toBe(`c.jpg ${ties}`);
      expect(names(await findSimilar('/lib/tie/src.jpg', { sort, scope: '/lib/tie' }))).toBe(
        `c.jpg ${ties}`,
      );
      const fromOne = await nearestInScope(
        vector,
        source!.rowid,
        '/lib/tie',
        50,
        VEC_KNN_MAX_K,
        sort,
      );
      expect(names(fromOne!)).toBe(`c.jpg ${ties}`);
      // Hamming distances 1, 1, 1 and 2: the farther one stays last whatever its name.
      const duplicates = await findDuplicates('/lib/tie/src.jpg', undefined, sort);
      expect(names(duplicates)).toBe(`${ties} c.jpg`);
      expect(duplicates.map((item) => item.distance)).toEqual([1, 1, 1, 2]);
    }
    const byTwo = await findDuplicates('/lib/tie/src.jpg', '/lib/tie', [
      { field: 'date', direction: 'desc' },
      { field: 'name', direction: 'desc' },
    ]);
    expect(names(byTwo)).toBe('d.jpg b.jpg A.jpg c.jpg');
  });

  it('never counts a photo with an all-zero embedding as similar', async () => {
    expect(paths(await findSimilar('/lib/src.jpg', { limit: 2 }))).toEqual([
      '/lib/in/n2.jpg',
      '/lib/out/o1.jpg',
    ]);
    expect(await findSimilar('/lib/src.jpg', { scope: '/lib/zero' })).toEqual([]);
    expect(await findSimilar('/lib/zero/z0.jpg')).toEqual([]);
    expect(await findSimilar('/lib/zero/z0.jpg', { scope: '/lib/zero' })).toEqual([]);
  });

  it('answers a scope from one nearest-neighbour query as the scan does, when it holds them all', async () => {
    const source = await queryOne<{ rowid: number }>(
      'SELECT rowid FROM photos WHERE path = ?',
      ['/lib/src.jpg'],
      ['rowid'],
    );
    const vector = blobParam(float32ToBytes(vectorAtDistance(0)));
    const cases = [
      ['/lib/in', 50],
      ['/lib', 50],
      ['/lib', 3],
      ['/lib/many', 50],
      ['/lib/zero', 50],
    ] as const;
    for (const [scope, limit] of cases) {
      const scanned = await findSimilar('/lib/src.jpg', { scope, limit });
      // Every vector, then 70 of the 74: the last of those is farther than the distance.
      expect(await nearestInScope(vector, source!.rowid, scope, limit)).toEqual(scanned);
      expect(await nearestInScope(vector, source!.rowid, scope, limit, 70)).toEqual(scanned);
    }
    // Three rows all within the distance: photos of the scope may lie beyond them.
    expect(await nearestInScope(vector, source!.rowid, '/lib/in', 50, 3)).toBeNull();
  });

  describe('with more photos than one nearest-neighbour query can return', () => {
    // A crowd of look-alikes outside the scope.
    beforeAll(async () => {
      await execute(
        'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) ' +
          'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, created_at, updated_at) ' +
          "SELECT '/lib/crowd/c' || i || '.jpg', 'c' || i || '.jpg', 0, '/lib/crowd', 'image/jpeg', 'now', 'now' FROM n",
      );
      const vector = blobParam(float32ToBytes(vectorAtDistance(0.001)));
      await execute(
        "INSERT INTO photos_ai (path, embedding, processed_at) SELECT path, ?, 'now' FROM photos WHERE parent_path = '/lib/crowd'",
        [vector],
      );
      await execute(
        'INSERT INTO photo_embeddings (rowid, embedding) ' +
          "SELECT rowid, vec_f32(?) FROM photos WHERE parent_path = '/lib/crowd'",
        [vector],
      );
    }, LOAD_LIMIT);

    it('still finds every photo of a scope', async () => {
      expect(paths(await findSimilar('/lib/src.jpg', { scope: '/lib/in' }))).toEqual([
        '/lib/in/n2.jpg',
        '/lib/in/n1.jpg',
        '/lib/in/sub/n4.jpg',
        '/lib/in/n3.jpg',
      ]);
      const crowd = await findSimilar('/lib/src.jpg', { scope: '/lib/crowd', limit: 4500 });
      expect(crowd).toHaveLength(4500);
    });

    it('keeps the nearest-neighbour order among equal distances', async () => {
      // The crowd's vectors are all alike: every one of its distances ties. The reference is
      // the nearest-neighbour statement's own order, with the source and vanished rows left out.
      const limit = 100;
      const source = await queryOne<{ rowid: number }>(
        'SELECT rowid FROM photos WHERE path = ?',
        ['/lib/src.jpg'],
        ['rowid'],
      );
      const matches = await query<{ rowid: number; distance: number | null }>(
        'SELECT rowid, distance FROM photo_embeddings WHERE embedding MATCH vec_f32(?) AND k = ? ORDER BY distance',
        [blobParam(float32ToBytes(vectorAtDistance(0))), 2 * limit + 1],
        ['rowid', 'distance'],
      );
      const kept = matches.filter(
        (m) => m.rowid !== source!.rowid && m.distance !== null && m.distance <= 0.2,
      );
      const byRowid = new Map(
        (
          await query<{ rowid: number; path: string }>(
            `SELECT rowid, path FROM photos WHERE rowid IN (${kept.map(() => '?').join(', ')})`,
            kept.map((m) => m.rowid),
            ['rowid', 'path'],
          )
        ).map((row) => [row.rowid, row.path]),
      );
      const expected = kept.flatMap((m) => byRowid.get(m.rowid) ?? []).slice(0, limit);
      expect(new Set(matches.slice(2, 12).map((m) => m.distance)).size).toBe(1);
      expect(paths(await findSimilar('/lib/src.jpg', { limit }))).toEqual(expected);
    });

    it('answers a large limit without a scope', async () => {
      const found = await findSimilar('/lib/src.jpg', { limit: 3000 });
      expect(found).toHaveLength(3000);
      expect(found.every((item) => item.parentPath === '/lib/crowd')).toBe(true);
    });
  });
});
