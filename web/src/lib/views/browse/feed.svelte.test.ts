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

    // Text that parses to nothing, or not at all, leaves the list as it was.
    route = { q: 'orientation:sideways' };
    await settle(['dog2.jpg']);

    route = { folder: '/lib/a', item: '/lib/a/dog.jpg' };
    await settle(['cat.jpg', 'dog.jpg']);
    expect(selection.currentId).toBe('/lib/a/dog.jpg');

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
