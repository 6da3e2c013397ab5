// Trashing from a view over a real library and real files (korvo-ipc): the files land in the
// test home's Trash, their rows go, and the selection moves on to the item that stays.
import { readdir, mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { flushSync } from 'svelte';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { query } from '$lib/db/client';
import { korvoIpcAvailable, openLibrary, type Library } from '$lib/roots/testing';
import { syncFolder } from '$lib/sync/engine';
import { Selection } from './Selection.svelte';
import { Source } from './Source.svelte';
import { trashItems } from './trash-items';

vi.mock('$app/navigation', () => ({ goto: async () => {}, replaceState: () => {} }));

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe.skipIf(!korvoIpcAvailable())('trashItems over korvo-ipc', () => {
  let lib: Library;
  beforeAll(async () => {
    lib = await openLibrary();
  });
  afterAll(() => lib?.close());

  it('moves the files to the Trash and the current item to the next one that stays', async () => {
    const folder = join(lib.home, 'Photos');
    await mkdir(folder);
    for (const name of ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg'])
      await writeFile(join(folder, name), name);
    await lib.grant(folder);
    const synced = await syncFolder(folder);
    if (!synced.ok) throw new Error(synced.error.message);
    const listed = async () =>
      (
        await query<{ path: string }>('SELECT path FROM photos ORDER BY filename', [], ['path'])
      ).map((r) => r.path);

    const source = new Source(async () => ({
      items: synced.value.toSorted((x, y) => x.filename.localeCompare(y.filename)),
      incomplete: false,
    }));
    const selection = new Selection(source);
    try {
      while (source.items.length < 4) await sleep(10);
      const [a, b, c, d] = source.items;
      selection.setCurrent(b!);
      flushSync();
      trashItems(source, selection, [b!, c!]);
      flushSync();
      expect(selection.currentId).toBe(d!.path);
      expect(source.items.map((i) => i.filename)).toEqual(['a.jpg', 'd.jpg']);

      const end = Date.now() + 4000;
      while ((await listed()).length > 2 && Date.now() < end) await sleep(20);
      expect(await listed()).toEqual([a!.path, d!.path]);
      expect((await readdir(lib.trashFiles)).sort()).toEqual(['b.jpg', 'c.jpg']);
      expect((await readdir(folder)).sort()).toEqual(['a.jpg', 'd.jpg']);
    } finally {
      source.destroy();
    }
  });
});
