import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { korvoIpcAvailable } from '$lib/bridge/testing';
import { Selection } from '$lib/items/Selection.svelte';
import { Source } from '$lib/items/Source.svelte';
import { openFolderLibrary } from '$lib/navigation/testing';
import type { TestLibrary } from '$lib/search/testing';
import { feedSource } from './feed.svelte';
import type { BrowseRoute } from './route';

vi.mock('$app/navigation', () => ({ goto: vi.fn(), replaceState: vi.fn() }));

let library: TestLibrary | undefined;

beforeAll(async () => {
  library = await openFolderLibrary(
    [{ rootPath: '/lib', displayName: 'lib' }],
    ['/lib/a/', '/lib/a/dog.jpg', '/lib/a/cat.jpg', '/lib/b/', '/lib/b/dog2.jpg', '/lib/b/x.png'],
  );
});
afterAll(() => library?.close());

describe.skipIf(!korvoIpcAvailable())('feeding the Source', () => {
  it('follows folder, search and folder; the selection survives the search, not a new folder', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const source = new Source();
    const selection = new Selection(source);
    let route = $state<BrowseRoute>({ folder: '/lib/a' });
    const stop = $effect.root(() => feedSource(() => route, source, selection));
    const names = () => source.items.map((i) => i.filename);
    const settle = async (want: string[]) => {
      flushSync();
      await vi.waitFor(() => expect(!source.loading && names()).toEqual(want));
    };

    await settle(['cat.jpg', 'dog.jpg']);
    const dog = source.items[1]!;
    selection.setCurrent(dog);

    route = { q: 'dog' };
    await settle(['dog.jpg', 'dog2.jpg']);
    expect(selection.currentId).toBe('/lib/a/dog.jpg');

    route = { q: 'dog', scope: '/lib/b' };
    await settle(['dog2.jpg']);

    // Text that searches nothing, or does not parse, finds nothing: the last result never
    // stands under its header.
    for (const q of ['duplicates:', 'orientation:sideways']) {
      route = { q: 'dog', scope: '/lib/b' };
      await settle(['dog2.jpg']);
      route = { q };
      await settle([]);
    }

    route = { folder: '/lib/a', item: '/lib/a/dog.jpg' };
    await settle(['cat.jpg', 'dog.jpg']);
    expect(selection.currentId).toBe('/lib/a/dog.jpg');
    // Only the item in the address changed: the same list, which the grid keeps where it was.
    const list = source.listKey;
    route = { folder: '/lib/a' };
    await settle(['cat.jpg', 'dog.jpg']);
    expect(source.listKey).toBe(list);

    route = { folder: '/lib/b' };
    await settle(['x.png', 'dog2.jpg'].sort((a, b) => a.localeCompare(b)));
    expect(selection.currentId).toBeUndefined();
    expect(selection.isEmpty).toBe(true);

    // No folder and no search: the list stays.
    route = {};
    await settle(['dog2.jpg', 'x.png']);
    stop();
    source.destroy();
  });
});
