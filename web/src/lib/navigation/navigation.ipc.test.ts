// Breadcrumbs and the folder tree over a real library (korvo-ipc), with roots whose names
// differ only in letter case or by an underscore.
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeEach, describe, expect, it } from 'vitest';
import { korvoIpcAvailable, startKorvoIpc } from '$lib/bridge/testing';
import { execute } from '$lib/db/client';
import { PREFERENCES_FILE, PreferencesManager } from '$lib/preferences';
import { buildBreadcrumbTrail, buildSearchItemTrail } from './breadcrumbs';
import { FolderTree } from './folder-tree.svelte';
import { addEntries, holdReplies, openFolderLibrary } from './testing';

const ROOTS = [
  { rootPath: '/lib/Trips', displayName: 'Trips' },
  { rootPath: '/lib/trips', displayName: 'trips' },
  { rootPath: '/lib/a_b', displayName: 'a_b' },
  { rootPath: '/lib/aXb', displayName: 'aXb' },
];

const ENTRIES = [
  '/lib/Trips/2024/',
  '/lib/Trips/2024/Paris/',
  '/lib/Trips/2024/Paris/Day1/',
  '/lib/Trips/2024/Paris/Day1/x.jpg',
  '/lib/Trips/2024/rome/',
  '/lib/Trips/2024/Athens/',
  '/lib/Trips/b.jpg',
  '/lib/Trips2/',
  '/lib/Trips2/z/',
  '/lib/trips/x/',
  '/lib/trips/x/y/',
  '/lib/a_b/d/',
  '/lib/a_b/d/e/',
  '/lib/aXb/c/',
  '/lib/aXb/c/f/',
];

const library = await openFolderLibrary(ROOTS, ENTRIES);
afterAll(() => library?.close());

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until(test: () => boolean, ms = 5000) {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error('timed out');
    await sleep(5);
  }
}

const names = (nodes: { filename: string }[] | undefined) => nodes?.map((n) => n.filename);

describe.skipIf(!library)('breadcrumbs', () => {
  it.each([
    [
      '/lib/Trips/2024/Paris/Day1',
      [
        { folderPath: '/lib/Trips/2024', label: '2024' },
        { folderPath: '/lib/Trips/2024/Paris', label: 'Paris' },
        { folderPath: '/lib/Trips/2024/Paris/Day1', label: 'Day1' },
      ],
    ],
    [
      '/lib/trips/x/y',
      [
        { folderPath: '/lib/trips/x', label: 'x' },
        { folderPath: '/lib/trips/x/y', label: 'y' },
      ],
    ],
    ['/lib/Trips', []],
    ['/lib/Trips/nowhere', []],
    // A file is not a folder: the trail ends at once.
    ['/lib/Trips/b.jpg', []],
  ])('folder trail of %s', async (folder, expected) => {
    expect(await buildBreadcrumbTrail(folder)).toEqual(expected);
  });

  it('stops at a parent chain that loops', async () => {
    await execute(
      "INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) VALUES ('/loop', 'loop', 1, '/loop', 'c', 'u')",
    );
    expect(await buildBreadcrumbTrail('/loop')).toEqual([{ folderPath: '/loop', label: 'loop' }]);
  });

  it.each([
    [
      'deep in a root',
      '/lib/Trips/2024/Paris',
      [
        { folderPath: '/lib/Trips', label: 'Trips' },
        { folderPath: '/lib/Trips/2024', label: '2024' },
        { folderPath: '/lib/Trips/2024/Paris', label: 'Paris' },
        {
          folderPath: '/lib/Trips/2024/Paris',
          label: 'p.jpg',
          item: '/lib/Trips/2024/Paris/p.jpg',
        },
      ],
    ],
    [
      'directly inside a root',
      '/lib/aXb',
      [
        { folderPath: '/lib/aXb', label: 'aXb' },
        { folderPath: '/lib/aXb', label: 'p.jpg', item: '/lib/aXb/p.jpg' },
      ],
    ],
    // "_" is no wildcard and letter case counts.
    ['in aXb, not a_b', '/lib/aXb/c', [{ folderPath: '/lib/aXb', label: 'aXb' }]],
    ['in trips, not Trips', '/lib/trips/x', [{ folderPath: '/lib/trips', label: 'trips' }]],
    ['in a sibling with a longer name', '/lib/Trips2/z', [{ label: 'Unknown' }]],
  ])('search item trail %s', async (_name, parent, expectedStart) => {
    const trail = await buildSearchItemTrail(parent, 'p.jpg');
    expect(trail.slice(0, expectedStart.length)).toEqual(expectedStart);
    expect(trail.at(-1)).toEqual({
      folderPath: parent,
      label: 'p.jpg',
      item: `${parent}/p.jpg`,
    });
  });

  it('search item trail without a parent path', async () => {
    expect(await buildSearchItemTrail(undefined, 'p.jpg')).toEqual([
      { label: 'Unknown' },
      { label: 'p.jpg' },
    ]);
  });
});

describe.skipIf(!library)('FolderTree', () => {
  let prefs: PreferencesManager;
  let tree: FolderTree;
  beforeEach(() => {
    prefs = new PreferencesManager();
    tree = new FolderTree(prefs);
  });

  it('toggles a node open with its children loaded once, and closed keeping them', async () => {
    const opening = tree.toggle('/lib/Trips/2024');
    expect(tree.isExpanded('/lib/Trips/2024')).toBe(true);
    expect(tree.isLoading('/lib/Trips/2024')).toBe(true);
    await opening;
    expect(tree.isLoading('/lib/Trips/2024')).toBe(false);
    expect(tree.children('/lib/Trips/2024')).toEqual([
      { path: '/lib/Trips/2024/Athens', filename: 'Athens', hasChildren: false },
      { path: '/lib/Trips/2024/Paris', filename: 'Paris', hasChildren: true },
      { path: '/lib/Trips/2024/rome', filename: 'rome', hasChildren: false },
    ]);
    expect(prefs.get('expandedFolders')).toEqual(['/lib/Trips/2024']);

    await tree.toggle('/lib/Trips/2024');
    expect(tree.isExpanded('/lib/Trips/2024')).toBe(false);
    expect(prefs.get('expandedFolders')).toEqual([]);
    expect(names(tree.children('/lib/Trips/2024'))).toEqual(['Athens', 'Paris', 'rome']);

    await tree.toggle('/lib/trips');
    expect(tree.children('/lib/trips')).toEqual([
      { path: '/lib/trips/x', filename: 'x', hasChildren: true },
    ]);
    expect(tree.children('/lib/Trips')).toBeUndefined();
  });

  it('expands to a folder: its ancestors below the root, top first, not the folder', async () => {
    await tree.expandToFolder('/lib/Trips/2024/Paris/Day1');
    expect(prefs.get('expandedFolders')).toEqual(['/lib/Trips/2024', '/lib/Trips/2024/Paris']);
    expect(names(tree.children('/lib/Trips/2024/Paris'))).toEqual(['Day1']);
    expect(tree.isExpanded('/lib/Trips')).toBe(false);
    expect(tree.isExpanded('/lib/Trips/2024/Paris/Day1')).toBe(false);

    tree.collapseAll();
    expect(prefs.get('expandedFolders')).toEqual([]);
    expect(names(tree.children('/lib/Trips/2024'))).toEqual(['Athens', 'Paris', 'rome']);
  });

  it('expands all of some roots in one read each, by exact prefix', async () => {
    await tree.expandAll(['/lib/Trips', '/lib/a_b']);
    expect(new Set(prefs.get('expandedFolders'))).toEqual(
      new Set(['/lib/Trips', '/lib/Trips/2024', '/lib/Trips/2024/Paris', '/lib/a_b', '/lib/a_b/d']),
    );
    expect(names(tree.children('/lib/Trips'))).toEqual(['2024']);
    expect(names(tree.children('/lib/Trips/2024'))).toEqual(['Athens', 'Paris', 'rome']);
    expect(names(tree.children('/lib/Trips/2024/Paris'))).toEqual(['Day1']);
    expect(names(tree.children('/lib/a_b/d'))).toEqual(['e']);
    // Neither the other letter case, nor the name an underscore would match, nor a sibling
    // whose name only starts with the root's.
    for (const other of ['/lib/trips', '/lib/trips/x', '/lib/aXb', '/lib/aXb/c', '/lib/Trips2'])
      expect(tree.children(other)).toBeUndefined();
    expect(tree.isExpanded('/lib/aXb/c')).toBe(false);

    const empty = new FolderTree(new PreferencesManager());
    await empty.expandAll(['/lib/none']);
    expect(empty.children('/lib/none')).toEqual([]);
    expect(empty.isExpanded('/lib/none')).toBe(true);
  });

  it('refreshes a root and the open nodes below it, and nothing of its look-alikes', async () => {
    await tree.toggle('/lib/Trips');
    await tree.toggle('/lib/Trips/2024');
    await tree.toggle('/lib/trips/x');
    await tree.ensureLoaded('/lib/Trips/2024/Paris'); // cached but closed
    await addEntries(library!, [
      '/lib/Trips/2025/',
      '/lib/Trips/2024/Berlin/',
      '/lib/Trips/2024/Paris/Day2/',
      '/lib/trips/x/w/',
    ]);
    await tree.refreshRoot('/lib/Trips');
    expect(names(tree.children('/lib/Trips'))).toEqual(['2024', '2025']);
    expect(names(tree.children('/lib/Trips/2024'))).toEqual(['Athens', 'Berlin', 'Paris', 'rome']);
    expect(names(tree.children('/lib/Trips/2024/Paris'))).toEqual(['Day1']);
    expect(names(tree.children('/lib/trips/x'))).toEqual(['y']);

    // A closed node is not refreshed; an open one is.
    await tree.refreshNode('/lib/Trips/2024/Paris');
    expect(names(tree.children('/lib/Trips/2024/Paris'))).toEqual(['Day1']);
    await tree.refreshNode('/lib/trips/x');
    expect(names(tree.children('/lib/trips/x'))).toEqual(['w', 'y']);
    // The root is reloaded even when closed, so the sidebar knows whether it has sub-folders.
    tree.collapseAll();
    await execute("DELETE FROM photos WHERE path IN ('/lib/Trips/2025')");
    await tree.refreshRoot('/lib/Trips');
    expect(names(tree.children('/lib/Trips'))).toEqual(['2024']);
    await execute(
      "DELETE FROM photos WHERE path IN ('/lib/Trips/2024/Berlin', '/lib/Trips/2024/Paris/Day2', '/lib/trips/x/w')",
    );
  });

  it('invalidates and removes a root without touching its look-alikes', async () => {
    for (const path of ['/lib/a_b', '/lib/a_b/d', '/lib/aXb', '/lib/aXb/c', '/lib/Trips'])
      await tree.toggle(path);
    tree.invalidateRoot('/lib/a_b');
    expect(tree.children('/lib/a_b')).toBeUndefined();
    expect(tree.children('/lib/a_b/d')).toBeUndefined();
    expect(names(tree.children('/lib/aXb/c'))).toEqual(['f']);
    expect(tree.isExpanded('/lib/a_b/d')).toBe(true);

    await tree.ensureLoaded('/lib/a_b');
    tree.removeRoot('/lib/a_b');
    expect(prefs.get('expandedFolders')).toEqual(['/lib/aXb', '/lib/aXb/c', '/lib/Trips']);
    expect(tree.children('/lib/a_b')).toBeUndefined();

    tree.invalidateAll();
    for (const path of ['/lib/aXb', '/lib/aXb/c', '/lib/Trips'])
      expect(tree.children(path)).toBeUndefined();
    expect(tree.isExpanded('/lib/Trips')).toBe(true);
  });

  it('never lets an older child list overwrite a newer one', async () => {
    await tree.toggle('/lib/trips/x');
    let holding = true;
    const held = holdReplies(() => holding);
    const older = tree.refreshNode('/lib/trips/x');
    await until(() => held.held === 1);
    holding = false;
    await addEntries(library!, ['/lib/trips/x/v/']);
    await tree.refreshNode('/lib/trips/x');
    expect(names(tree.children('/lib/trips/x'))).toEqual(['v', 'y']);
    held.releaseAll();
    await older;
    held.restore();
    expect(names(tree.children('/lib/trips/x'))).toEqual(['v', 'y']);
    expect(tree.isLoading('/lib/trips/x')).toBe(false);

    // Nor one that answers after the cache was invalidated.
    holding = true;
    const late = holdReplies(() => holding);
    const stale = tree.refreshNode('/lib/trips/x');
    await until(() => late.held === 1);
    holding = false;
    tree.invalidateAll();
    late.releaseAll();
    await stale;
    late.restore();
    expect(tree.children('/lib/trips/x')).toBeUndefined();
    await execute("DELETE FROM photos WHERE path = '/lib/trips/x/v'");
  });

  it('lets a newer expandToFolder win over an older one whose trail answers late', async () => {
    let holding = true;
    const held = holdReplies(() => holding);
    const older = tree.expandToFolder('/lib/Trips/2024/Paris/Day1');
    await until(() => held.held === 1);
    holding = false;
    await tree.expandToFolder('/lib/a_b/d/e');
    held.releaseAll();
    await older;
    held.restore();
    expect(prefs.get('expandedFolders')).toEqual(['/lib/a_b/d']);
  });
});

describe.skipIf(!korvoIpcAvailable())('FolderTree failures and saved state', () => {
  it('clears the loading flag and rejects when a read fails', async () => {
    const ipc = await startKorvoIpc(); // no schema: every read fails
    try {
      const tree = new FolderTree(new PreferencesManager());
      const opening = tree.toggle('/p');
      expect(tree.isLoading('/p')).toBe(true);
      await expect(opening).rejects.toMatch(/photos/);
      expect(tree.isLoading('/p')).toBe(false);
      expect(tree.children('/p')).toBeUndefined();
      await expect(tree.expandToFolder('/p/a')).rejects.toMatch(/photos/);
      await expect(tree.expandAll(['/p'])).rejects.toMatch(/photos/);
    } finally {
      await ipc.close();
    }
  });

  let ipc: Awaited<ReturnType<typeof startKorvoIpc>> | undefined;
  afterEach(async () => {
    await ipc?.close();
    ipc = undefined;
  });

  it('starts from the loaded preference, not the defaults, and saves every change', async () => {
    ipc = await startKorvoIpc();
    const file = join(ipc.dataDir, PREFERENCES_FILE);
    await writeFile(file, JSON.stringify({ expandedFolders: ['/p', '/p/a'] }));
    const prefs = new PreferencesManager();
    // Created before the preferences load, as start-up does.
    const tree = new FolderTree(prefs);
    expect(tree.isExpanded('/p')).toBe(false);
    await prefs.init();
    expect(tree.isExpanded('/p')).toBe(true);
    expect(tree.isExpanded('/p/a')).toBe(true);

    tree.removeRoot('/p');
    let stored: unknown;
    const end = Date.now() + 5000;
    do {
      await sleep(50);
      stored = JSON.parse(await readFile(file, 'utf8')).expandedFolders;
    } while (JSON.stringify(stored) !== '[]' && Date.now() < end);
    expect(stored).toEqual([]);
  });
});
