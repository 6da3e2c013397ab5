// Preferences against the real store plugin, through the korvo-ipc program.
import { existsSync } from 'node:fs';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, type TestContext } from 'vitest';
import { invoke } from '$lib/bridge';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import { StoreFile } from '$lib/platform/store';
import { PREFERENCES_FILE, PreferencesManager } from './PreferencesManager.svelte';
import { defaultPreferences, type RecentLocation } from './types';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function waitFor<T>(read: () => Promise<T | undefined>, ms = 5000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = await read();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error('timed out');
    await sleep(20);
  }
}

describe.skipIf(!korvoIpcAvailable())('preferences with the store plugin', () => {
  let ipc: KorvoIpc;
  let file: string;

  beforeEach(async (ctx: TestContext) => {
    ipc = await startKorvoIpc();
    file = join(ipc.dataDir, PREFERENCES_FILE);
    try {
      await invoke('plugin:store|get_store', { path: PREFERENCES_FILE });
    } catch (e) {
      if (String(e).endsWith('not found')) ctx.skip('this korvo-ipc has no store plugin yet');
      throw e;
    }
  });
  afterEach(async () => {
    await ipc?.close();
  });

  async function readStored(): Promise<Record<string, unknown> | undefined> {
    if (!existsSync(file)) return undefined;
    try {
      return JSON.parse(await readFile(file, 'utf8'));
    } catch {
      return undefined; // not yet replaced
    }
  }

  /**
   * Resolves once a save that another store schedules now has been written: every save the
   * preferences scheduled before it, with the same delay, is on disk by then.
   */
  async function savesDone() {
    const other = await StoreFile.load('barrier.json', { autoSave: true });
    await other.set('at', Date.now());
    await waitFor(async () => (existsSync(join(ipc.dataDir, 'barrier.json')) ? true : undefined));
  }

  /** The file once it holds `key` with `value`. */
  function storedWith(key: string, value: unknown) {
    return waitFor(async () => {
      const stored = await readStored();
      return stored && JSON.stringify(stored[key]) === JSON.stringify(value) ? stored : undefined;
    });
  }

  it('starts from the defaults and writes nothing until the first change', async () => {
    const prefs = new PreferencesManager();
    await prefs.init();
    expect(prefs.prefs).toEqual(defaultPreferences);
    await savesDone();
    expect(existsSync(file)).toBe(false);

    prefs.set('theme', 'dark');
    const stored = await storedWith('theme', 'dark');
    expect(stored).toEqual({ ...defaultPreferences, theme: 'dark' });
  });

  it('reads the keys a file has, keeps members it does not know and drops them on reset', async () => {
    const home: RecentLocation = {
      rootPath: '/photos',
      folderName: 'photos',
      visitedAt: '2024-05-01T10:00:00.000Z',
    };
    await writeFile(
      file,
      JSON.stringify({ gridCellSize: 320, theme: 'light', legacyZoom: 3, recentLocations: [home] }),
    );
    const prefs = new PreferencesManager();
    await prefs.init();
    expect(prefs.prefs).toEqual({
      ...defaultPreferences,
      gridCellSize: 320,
      theme: 'light',
      recentLocations: [home],
    });
    expect('legacyZoom' in prefs.prefs).toBe(false);
    expect('folderPath' in (prefs.get('recentLocations')[0] as RecentLocation)).toBe(false);

    prefs.update({ welcomed: true, sidebarOpen: true });
    const stored = await storedWith('sidebarOpen', true);
    expect(stored).toMatchObject({ legacyZoom: 3, gridCellSize: 320, welcomed: true });
    expect(stored.recentLocations).toEqual([home]);

    await prefs.reset();
    expect(prefs.prefs).toEqual(defaultPreferences);
    await waitFor(async () => ((await readStored())?.legacyZoom === undefined ? true : undefined));
    expect(await readStored()).toEqual(defaultPreferences);
  });

  it('treats a file that is not JSON as empty and replaces it on the first change', async () => {
    await writeFile(file, '{"theme": "dark", ');
    const prefs = new PreferencesManager();
    await prefs.init();
    expect(prefs.prefs).toEqual(defaultPreferences);
    prefs.set('aiEnabled', true);
    expect(await storedWith('aiEnabled', true)).toEqual({ ...defaultPreferences, aiEnabled: true });
  });

  it('keeps the order of a burst of changes to one key', async () => {
    const prefs = new PreferencesManager();
    await prefs.init();
    // A slider dragged across its range: 32, 42, ... 512.
    for (let size = 32; size <= 512; size += 10) prefs.set('gridCellSize', size);
    expect(prefs.get('gridCellSize')).toBe(512);
    const stored = await storedWith('gridCellSize', 512);
    await savesDone();
    expect(await readStored()).toEqual(stored);
  });

  it('loses a change made before loading, as loading lays the file over memory', async () => {
    await writeFile(file, JSON.stringify({ listFit: 'contain' }));
    const prefs = new PreferencesManager();
    prefs.set('listFit', 'cover');
    prefs.set('theme', 'dark');
    await prefs.init();
    expect(prefs.get('listFit')).toBe('contain');
    expect(prefs.get('theme')).toBe('system');
  });
});

describe('the in-memory record', () => {
  it('is a new object after every change and never shares the defaults', () => {
    const prefs = new PreferencesManager();
    const before = prefs.prefs;
    prefs.set('expandedFolders', ['/a']);
    expect(prefs.prefs).not.toBe(before);
    expect(before.expandedFolders).toEqual([]);
    const afterSet = prefs.prefs;
    prefs.update({ sidebarOpen: true, detailPanelOpen: false });
    expect(prefs.prefs).not.toBe(afterSet);
    expect(prefs.prefs).toMatchObject({ sidebarOpen: true, detailPanelOpen: false });
    expect(defaultPreferences.expandedFolders).toEqual([]);
  });

  it('resets without a store to a copy of the defaults', async () => {
    const prefs = new PreferencesManager();
    prefs.set('recentSearches', ['cats']);
    await prefs.reset();
    expect(prefs.prefs).toEqual(defaultPreferences);
    expect(prefs.prefs.recentSearches).not.toBe(defaultPreferences.recentSearches);
  });
});
