import { afterAll, describe, expect, it, vi } from 'vitest';
import { ITEMS_MAX } from '$lib/app/config';
import { execute } from '$lib/db/client';
import { openTestLibrary, vectorAtDistance, type Photo } from '$lib/search/testing';
import { queryFolder } from './browse-query';
import { executeSearch } from './search-query';

const library = await openTestLibrary();
afterAll(() => library?.close());

/** `count` files IMG_00001.jpg … under the folder, written in one statement. */
async function addMany(folder: string, count: number) {
  await execute(
    'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) ' +
      'INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) ' +
      "SELECT ? || '/IMG_' || printf('%05d', i) || '.jpg', 'IMG_' || printf('%05d', i) || '.jpg', " +
      "0, ?, 'now', 'now' FROM n",
    [count, folder, folder],
  );
}

const paths = (items: { path: string }[]) => items.map((i) => i.path);

describe.skipIf(!library)('folder listing', () => {
  it('lists folders first, then names regardless of case, and logs the counts', async () => {
    await library!.add([
      { path: '/lib/C.jpg' },
      { path: '/lib/b.jpg', takenAt: '2024-01-02T03:04:05', camera: 'Canon' },
      { path: '/lib/zeta', isFolder: true },
      { path: '/lib/A.jpg' },
      { path: '/lib/Alpha', isFolder: true },
      { path: '/lib/zeta/inner.jpg' },
      { path: '/other/x.jpg' },
    ]);
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const result = await queryFolder('/lib');
    expect(paths(result.items)).toEqual([
      '/lib/Alpha',
      '/lib/zeta',
      '/lib/A.jpg',
      '/lib/b.jpg',
      '/lib/C.jpg',
    ]);
    expect(result.incomplete).toBe(false);
    expect(log).toHaveBeenCalledWith('[browse] query returned 5 items (3 photos) for folder=/lib');
    log.mockRestore();
    // Mapped items: booleans, absent values left out.
    expect(result.items[0]).toEqual({
      path: '/lib/Alpha',
      filename: 'Alpha',
      isFolder: true,
      parentPath: '/lib',
    });
    expect(result.items[3]).toMatchObject({ takenAt: '2024-01-02T03:04:05', camera: 'Canon' });
  });

  it('cuts a folder above the cap and keeps one at the cap whole', async () => {
    await addMany('/big', ITEMS_MAX + 1);
    await addMany('/full', ITEMS_MAX);
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const big = await queryFolder('/big');
    expect(big.items).toHaveLength(ITEMS_MAX);
    expect(big.incomplete).toBe(true);
    expect(big.items.at(-1)?.filename).toBe('IMG_10000.jpg');
    const full = await queryFolder('/full');
    expect(full.items).toHaveLength(ITEMS_MAX);
    expect(full.incomplete).toBe(false);
    vi.restoreAllMocks();
  });
});

describe.skipIf(!library)('search', () => {
  const hash = [1, 2, 3, 4, 5];
  const photos: Photo[] = [
    { path: '/s/src.jpg', embedding: vectorAtDistance(0), phash: hash },
    { path: '/s/twin.jpg', phash: hash },
    { path: '/s/in/look.jpg', embedding: vectorAtDistance(0.05) },
    { path: '/s/in/twin.jpg', phash: hash },
    ...Array.from({ length: 60 }, (_, i) => ({
      path: `/s/many/m${i}.jpg`,
      embedding: vectorAtDistance(0.1),
    })),
  ];

  it('runs duplicates before similar before the filter search', async () => {
    await library!.add(photos);
    const both = await executeSearch({ duplicates: '/s/src.jpg', similar: '/s/src.jpg' });
    expect(paths(both.items).sort()).toEqual(['/s/in/twin.jpg', '/s/twin.jpg']);
    expect(both.incomplete).toBe(false);
    const scoped = await executeSearch({ duplicates: '/s/src.jpg', scope: '/s/in', text: 'x' });
    expect(paths(scoped.items)).toEqual(['/s/in/twin.jpg']);

    const similar = await executeSearch({ similar: '/s/src.jpg', text: 'nothing' });
    expect(similar.items).toHaveLength(50);
    expect(similar.items[0]?.path).toBe('/s/in/look.jpg');
    const inScope = await executeSearch({ similar: '/s/src.jpg', scope: '/s/in' });
    expect(paths(inScope.items)).toEqual(['/s/in/look.jpg']);

    const filter = await executeSearch({ name: 'twin' });
    expect(paths(filter.items).sort()).toEqual(['/s/in/twin.jpg', '/s/twin.jpg']);
  });

  it('cuts a filter search at the cap', async () => {
    const big = await executeSearch({ parentPath: '/big' });
    expect(big.items).toHaveLength(ITEMS_MAX);
    expect(big.incomplete).toBe(true);
  });
});
