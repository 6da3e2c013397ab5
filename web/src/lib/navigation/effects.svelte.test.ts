// The browse page's navigation effects, with a stand-in list of roots.
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PreferencesManager } from '$lib/preferences';

const router = vi.hoisted(() => ({ calls: [] as string[] }));
vi.mock('$app/navigation', () => ({
  goto: async (url: string) => {
    router.calls.push(url);
  },
  replaceState: () => {},
}));

const { activateRootOnDeepLink } = await import('./activate-root.svelte');
const { syncFolderTree } = await import('./sync-folder-tree.svelte');
const { trackRecentLocationEffect } = await import('./track-recent-location.svelte');

interface Root {
  rootPath: string;
}

class StandInRoots {
  roots = $state<Root[]>([]);
  loaded = $state(false);
  activeRootPath = $state<string | null>(null);
  selected: string[] = [];
  async select(root: Root) {
    this.selected.push(root.rootPath);
    this.activeRootPath = root.rootPath;
  }
}

const url = $state<{ folder: string | undefined }>({ folder: undefined });
let stop: (() => void) | undefined;
function install(effects: () => void) {
  stop = $effect.root(effects);
  flushSync();
}
function showFolder(folder: string | undefined) {
  url.folder = folder;
  flushSync();
}

beforeEach(() => {
  router.calls.length = 0;
  url.folder = undefined;
});
afterEach(() => stop?.());

const ROOTS = ['/lib/Trips', '/lib/a_b', '/lib/trips', '/lib/aXb'].map((rootPath) => ({
  rootPath,
}));

describe('activateRootOnDeepLink', () => {
  it.each([
    ['the root itself', '/lib/a_b', ['/lib/a_b'], []],
    ['a folder below it', '/lib/aXb/c/f', ['/lib/aXb'], []],
    ['the exact letter case', '/lib/trips/x', ['/lib/trips'], []],
    ['a folder outside every root', '/lib/Trips2/z', [], ['/home']],
    ['a name that "_" would match', '/lib/aYb/c', [], ['/home']],
  ])('activates the root of %s, or goes home', async (_name, folder, selected, visited) => {
    const roots = new StandInRoots();
    roots.roots = ROOTS;
    install(() => activateRootOnDeepLink(() => url.folder, roots));
    showFolder(folder);
    roots.loaded = true;
    flushSync();
    await Promise.resolve();
    expect(roots.selected).toEqual(selected);
    expect(router.calls).toEqual(visited);
  });

  it('waits for the roots and does nothing while a root is active or without a folder', async () => {
    const roots = new StandInRoots();
    install(() => activateRootOnDeepLink(() => url.folder, roots));
    showFolder('/lib/Trips/2024');
    expect(roots.selected).toEqual([]);
    roots.roots = ROOTS;
    roots.loaded = true;
    flushSync();
    expect(roots.selected).toEqual(['/lib/Trips']);

    // Once active, other folders are left to the page.
    showFolder('/lib/a_b/d');
    showFolder('/elsewhere');
    await Promise.resolve();
    expect(roots.selected).toEqual(['/lib/Trips']);
    expect(router.calls).toEqual([]);

    roots.activeRootPath = null;
    showFolder(undefined);
    await Promise.resolve();
    expect(router.calls).toEqual([]);
  });
});

describe('syncFolderTree', () => {
  it('expands the tree to every folder the URL shows', () => {
    const opened: string[] = [];
    const tree = { expandToFolder: async (f: string) => void opened.push(f) };
    install(() => syncFolderTree(() => url.folder, tree));
    showFolder('/lib/Trips/2024');
    showFolder(undefined);
    showFolder('/lib/a_b/d');
    expect(opened).toEqual(['/lib/Trips/2024', '/lib/a_b/d']);
  });
});

describe('trackRecentLocationEffect', () => {
  it('records each folder under its root, once per change', () => {
    const prefs = new PreferencesManager();
    const roots = new StandInRoots();
    roots.roots = ROOTS;
    install(() => trackRecentLocationEffect(() => url.folder, roots, prefs));
    const recent = () =>
      prefs.get('recentLocations').map(({ rootPath, folderPath, folderName }) => ({
        rootPath,
        folderPath,
        folderName,
      }));

    showFolder('/lib/a_b');
    showFolder('/lib/aXb/c');
    showFolder('/lib/trips/x');
    showFolder('/outside/deep/f');
    showFolder(undefined);
    expect(recent()).toEqual([
      { rootPath: '/outside/deep/f', folderPath: undefined, folderName: 'f' },
      { rootPath: '/lib/trips', folderPath: '/lib/trips/x', folderName: 'x' },
      { rootPath: '/lib/aXb', folderPath: '/lib/aXb/c', folderName: 'c' },
      { rootPath: '/lib/a_b', folderPath: undefined, folderName: 'a_b' },
    ]);
    expect(prefs.get('recentLocations')[3]).not.toHaveProperty('folderPath');

    // Its own writes and other preferences do not make it run again; new roots do.
    showFolder('/outside/deep/f');
    const before = prefs.get('recentLocations');
    prefs.set('gridCellSize', 300);
    flushSync();
    expect(prefs.get('recentLocations')).toBe(before);
    roots.roots = [...ROOTS, { rootPath: '/outside' }];
    flushSync();
    expect(recent()[0]).toEqual({
      rootPath: '/outside',
      folderPath: '/outside/deep/f',
      folderName: 'f',
    });
  });
});
