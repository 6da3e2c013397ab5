import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { mkdir, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { execute } from '$lib/db/client';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { queryFolder } from '$lib/items/browse-query';
import { executeSearch } from '$lib/items/search-query';
import { Source } from '$lib/items/Source.svelte';
import type { Preferences } from '$lib/preferences';
import { cameraCards, newNameOf } from './page';
import { RenameState, type RenameSource } from './RenameState.svelte';

let folder: GrantedFolder | undefined;
let root = '';
let cleanups: (() => void)[] = [];

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
  root = folder.root;
});
afterAll(() => folder?.close());
afterEach(async () => {
  cleanups.forEach((c) => c());
  cleanups = [];
  vi.restoreAllMocks();
  await execute('DROP TRIGGER IF EXISTS refuse');
});

interface Photo {
  name: string;
  /** Without a camera the file is a bystander: listed, never renamed. */
  camera?: string;
  takenAt?: string;
  /** The recorded offset in minutes; UTC+2 when not given. */
  offset?: number;
}

/**
 * Files whose content is their first name, with rows; camera photos recorded at UTC+2 by default.
 * The view is the folder, or a search for the names holding "IMG_" in it.
 */
async function library(name: string, photos: Photo[], view: 'folder' | 'search' = 'folder') {
  const dir = join(root, name);
  await mkdir(dir);
  for (const photo of photos) {
    const path = join(dir, photo.name);
    await writeFile(path, photo.name);
    await execute(
      'INSERT INTO photos (path, filename, is_folder, parent_path, camera, taken_at, ' +
        "taken_at_offset, created_at, updated_at) VALUES (?, ?, 0, ?, ?, ?, ?, 'then', 'then')",
      [
        path,
        photo.name,
        dir,
        photo.camera ?? null,
        photo.camera ? (photo.takenAt ?? '2024-07-04T14:30:45') : null,
        photo.camera ? (photo.offset ?? 120) : null,
      ],
    );
  }
  vi.spyOn(console, 'error').mockImplementation(() => {});
  const source = new Source(() =>
    view === 'folder' ? queryFolder(dir) : executeSearch({ parentPath: dir, name: 'IMG_' }),
  );
  let prefs = $state({ renameTemplate: 'yyyy-MM-dd HH.mm', renameTimezone: '' } as Preferences);
  const preferences = {
    get: <K extends keyof Preferences>(key: K) => prefs[key],
    set: <K extends keyof Preferences>(key: K, value: Preferences[K]) => {
      prefs = { ...prefs, [key]: value };
    },
  };
  const refreshes = { count: 0 };
  const counted: RenameSource = {
    renameRaw: (item, newName) => source.renameRaw(item, newName),
    refresh: () => {
      refreshes.count += 1;
      source.refresh();
    },
  };
  /** The page opened (again) over the view: a fresh state with the same preferences. */
  const open = () => {
    let opened!: RenameState;
    cleanups.push(
      $effect.root(() => {
        opened = new RenameState(() => source.items, preferences, counted);
      }),
    );
    return opened;
  };
  const state = open();
  cleanups.push(() => source.destroy());
  await vi.waitFor(() => expect(source.items).toHaveLength(photos.length));
  return { dir, source, state, refreshes, counted, preferences, open };
}

/** Every file of the folder with its content: nothing may be lost or overwritten. */
async function contents(dir: string) {
  const out: Record<string, string> = {};
  for (const name of (await readdir(dir)).sort())
    out[name] = await readFile(join(dir, name), 'utf8');
  return out;
}

const suggested = (state: RenameState) => [...state.suggestions.values()].sort();

describe.skipIf(!korvoIpcAvailable())('a rename batch', () => {
  it('loses no file when names collide among themselves and with files on disk', async () => {
    // The three photos share one suggested name; the folder already holds it and its (2), so
    // they are offered the numbers after those.
    const { dir, source, state, refreshes } = await library('collide', [
      { name: 'IMG_0001.JPG', camera: 'Canon' },
      { name: 'IMG_0002.JPG', camera: 'Canon' },
      { name: 'IMG_0003.JPG', camera: 'Canon' },
      { name: '2024-07-04 14.30.JPG' },
      { name: '2024-07-04 14.30 (2).JPG' },
    ]);
    expect(suggested(state)).toEqual([
      '2024-07-04 14.30 (3).JPG',
      '2024-07-04 14.30 (4).JPG',
      '2024-07-04 14.30 (5).JPG',
    ]);
    await state.handleRename();
    expect(state.renaming).toBe(false);
    expect(state.renameTotal).toBe(3);
    // Each photo got the name its row showed; the bystanders keep their content.
    expect(await contents(dir)).toEqual({
      '2024-07-04 14.30.JPG': '2024-07-04 14.30.JPG',
      '2024-07-04 14.30 (2).JPG': '2024-07-04 14.30 (2).JPG',
      '2024-07-04 14.30 (3).JPG': 'IMG_0001.JPG',
      '2024-07-04 14.30 (4).JPG': 'IMG_0002.JPG',
      '2024-07-04 14.30 (5).JPG': 'IMG_0003.JPG',
    });
    // Each result names the file's real new name, under the old path.
    for (const [oldPath, result] of state.results) {
      expect(result.ok).toBe(true);
      const content = await readFile(result.value!.path, 'utf8');
      expect(join(dir, content)).toBe(oldPath);
    }
    expect(refreshes.count).toBe(1);
    await vi.waitFor(() =>
      expect(source.items.map((i) => i.filename)).not.toContain('IMG_0001.JPG'),
    );
    // Re-queried rows find their results by their new paths.
    for (const item of source.items.filter((i) => i.camera))
      expect(state.resultFor(item.path)).toMatchObject({ ok: true, value: { path: item.path } });
  });

  it('skips the rest after Stop, and a second run renames them', async () => {
    const photos = Array.from({ length: 45 }, (_, i) => ({
      name: `IMG_${String(i).padStart(4, '0')}.JPG`,
      camera: 'Canon',
      takenAt: `2024-07-04T10:${String(i).padStart(2, '0')}:00`,
    }));
    const { dir, source, state, counted } = await library('stop', photos);
    const real = counted.renameRaw;
    counted.renameRaw = async (item, name) => {
      const result = await real(item, name);
      state.handleStop();
      return result;
    };
    const running = state.handleRename();
    // A second start while the batch runs is refused.
    await state.handleRename();
    expect(state.renaming).toBe(true);
    await running;
    const first = state.results.size;
    // The renames under way finish; none is started after the stop.
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThanOrEqual(20);
    await vi.waitFor(() => expect(state.suggestions.size).toBe(45 - first));

    counted.renameRaw = real;
    await state.handleRename();
    expect(state.renameTotal).toBe(45);
    expect(state.results.size).toBe(45);
    expect(state.hasErrors).toBe(false);
    const names = await readdir(dir);
    expect(names).toHaveLength(45);
    expect(names.every((n) => n.startsWith('2024-07-04 10.'))).toBe(true);
    await vi.waitFor(() => expect(state.suggestions.size).toBe(0));
    expect(source.items).toHaveLength(45);
  });

  it('reports the failure texts per photo', async () => {
    const name = '2024-07-04 14.30.JPG';
    const taken = [
      name,
      ...Array.from({ length: 98 }, (_, i) => `2024-07-04 14.30 (${i + 2}).JPG`),
    ];
    const { dir, state } = await library('failures', [
      { name: 'gone.JPG', camera: 'Canon', takenAt: '2024-07-04T09:00:00' },
      { name: 'IMG_9999.JPG', camera: 'Canon' },
    ]);
    await rm(join(dir, 'gone.JPG'));
    for (const t of taken) await writeFile(join(dir, t), 'x');
    await state.handleRename();
    expect(state.results.get(join(dir, 'gone.JPG'))).toEqual({
      ok: false,
      error: {
        type: 'fs/not_found',
        message: `"gone.JPG" can't be renamed because the file no longer exists`,
      },
    });
    expect(state.results.get(join(dir, 'IMG_9999.JPG'))).toEqual({
      ok: false,
      error: {
        type: 'fs/rename_failed',
        message: `Cannot disambiguate "${name}": all suffixes (2)–(99) are taken`,
      },
    });
    expect(state.errorCount).toBe(2);
    expect(await readFile(join(dir, 'IMG_9999.JPG'), 'utf8')).toBe('IMG_9999.JPG');
  });

  it('ends a batch whose row update fails with an error result, and runs the next', async () => {
    const { dir, state, refreshes } = await library('row', [
      { name: 'IMG_0001.JPG', camera: 'Canon', takenAt: '2024-07-04T08:00:00' },
      { name: 'IMG_0002.JPG', camera: 'Canon', takenAt: '2024-07-04T09:00:00' },
    ]);
    await execute(
      "CREATE TRIGGER refuse BEFORE UPDATE ON photos WHEN old.filename = 'IMG_0001.JPG' " +
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
    );
    await state.handleRename();
    expect(state.renaming).toBe(false);
    expect(refreshes.count).toBe(1);
    expect(state.results.get(join(dir, 'IMG_0001.JPG'))).toEqual({
      ok: false,
      error: { type: 'fs/rename_failed', message: expect.stringContaining('refused') },
    });
    expect(state.results.get(join(dir, 'IMG_0002.JPG'))).toMatchObject({ ok: true });
    // The file moved although its row did not; the next batch runs and reports it gone.
    await execute('DROP TRIGGER refuse');
    await vi.waitFor(() => expect(state.suggestions.size).toBe(1));
    await state.handleRename();
    expect(refreshes.count).toBe(2);
    expect(state.renameTotal).toBe(3);
    expect(state.results.get(join(dir, 'IMG_0001.JPG'))).toMatchObject({
      ok: false,
      error: { type: 'fs/not_found' },
    });
    expect(Object.keys(await contents(dir))).toEqual([
      '2024-07-04 08.00.JPG',
      '2024-07-04 09.00.JPG',
    ]);
  });
});

describe.skipIf(!korvoIpcAvailable())('the page after its own batch', () => {
  // A phone recording UTC+2 and a camera recording UTC-5, one group each, so the default zone
  // goes to the group that comes first. By the old names the phone's photo comes first; by the
  // names given in Paris time the camera's does.
  const PHOTOS: Photo[] = [
    { name: 'IMG_0001 Paris.JPG', camera: 'Phone', takenAt: '2024-07-04T14:30:00' },
    { name: 'P1000234.JPG', camera: 'Camera', takenAt: '2024-07-03T20:00:00', offset: -300 },
  ];
  const PARIS_NAMES = ['2024-07-04 03.00.JPG', '2024-07-04 14.30 Paris.JPG'];

  /** What the page shows: each enabled photo's arrow, and the count the footer offers. */
  function shown(state: RenameState) {
    const arrows = state.items.map((item) => [
      item.filename,
      newNameOf(state.resultFor(item.path), state.suggestions.get(item)),
    ]);
    const pending = arrows.filter(([name, arrow]) => arrow !== name && arrow !== '(unchanged)');
    return { arrows: Object.fromEntries(arrows), pending: pending.length };
  }
  const accents = (state: RenameState) =>
    Object.fromEntries(
      cameraCards(state.cameras.all, state.statuses).map((card) => [card.key, card.accent]),
    );

  it('keeps the zone it showed and offers nothing again', async () => {
    const { dir, source, state } = await library('kept', PHOTOS);
    expect(state.cameras.targetTimezone).toBe('Europe/Paris');
    expect(suggested(state)).toEqual(PARIS_NAMES);
    const before = accents(state);

    await state.handleRename();
    // Before the view has caught up the moved photos are not offered either.
    expect(state.suggestions.size).toBe(0);
    expect((await readdir(dir)).sort()).toEqual(PARIS_NAMES);
    await vi.waitFor(() => expect(source.items.map((i) => i.filename)).toEqual(PARIS_NAMES));
    expect(state.cameras.targetTimezone).toBe('Europe/Paris');
    expect(state.suggestions.size).toBe(0);
    expect(shown(state)).toEqual({
      arrows: { [PARIS_NAMES[0]!]: PARIS_NAMES[0], [PARIS_NAMES[1]!]: PARIS_NAMES[1] },
      pending: 0,
    });
    // Each camera keeps its colour although the view lists them the other way round now.
    expect(accents(state)).toEqual(before);

    // A second batch has nothing to do and leaves the files as they are.
    await state.handleRename();
    expect((await readdir(dir)).sort()).toEqual(PARIS_NAMES);
  });

  it('does not put the date in front of a name it gave, with clean-up off', async () => {
    const { dir, source, state } = await library('kept-name', [
      { name: 'IMG_0001.JPG', camera: 'Phone' },
    ]);
    state.cleanup = false;
    await vi.waitFor(() => expect(suggested(state)).toEqual(['2024-07-04 14.30 IMG_0001.JPG']));
    await state.handleRename();
    await vi.waitFor(() =>
      expect(source.items.map((i) => i.filename)).toEqual(['2024-07-04 14.30 IMG_0001.JPG']),
    );
    expect(state.suggestions.size).toBe(0);
    await state.handleRename();
    expect(await readdir(dir)).toEqual(['2024-07-04 14.30 IMG_0001.JPG']);
  });

  it('offers what the rows show once the user picks another zone', async () => {
    const { dir, source, state } = await library('picked', PHOTOS);
    await state.handleRename();
    await vi.waitFor(() => expect(source.items.map((i) => i.filename)).toEqual(PARIS_NAMES));

    state.cameras.targetTimezone = 'America/Chicago';
    await vi.waitFor(() => expect(state.suggestions.size).toBe(2));
    const chicago = {
      '2024-07-04 03.00.JPG': '2024-07-03 20.00.JPG',
      '2024-07-04 14.30 Paris.JPG': '2024-07-04 07.30 Paris.JPG',
    };
    expect(shown(state)).toEqual({ arrows: chicago, pending: 2 });

    await state.handleRename();
    expect((await readdir(dir)).sort()).toEqual(Object.values(chicago).sort());
    await vi.waitFor(() =>
      expect(source.items.map((i) => i.filename)).toEqual(Object.values(chicago).sort()),
    );
    expect(state.suggestions.size).toBe(0);
    // Back to the zone of the first batch: those names are what the files had then.
    state.cameras.targetTimezone = 'Europe/Paris';
    await vi.waitFor(() => expect(shown(state).pending).toBe(2));
    expect(shown(state)).toEqual({
      arrows: {
        '2024-07-03 20.00.JPG': PARIS_NAMES[0],
        '2024-07-04 07.30 Paris.JPG': PARIS_NAMES[1],
      },
      pending: state.suggestions.size,
    });
  });
});

describe.skipIf(!korvoIpcAvailable())('names on disk across a summer-time change', () => {
  // One phone at noon with its true offsets, on both sides of Paris's changes and New York's.
  const noon = (date: string, offset: number): Photo => ({
    name: `IMG_${date.replaceAll('-', '')}.JPG`,
    camera: 'Phone',
    takenAt: `${date}T12:00:00`,
    offset,
  });
  const PHOTOS = [
    noon('2024-03-09', 60),
    noon('2024-04-02', 120),
    noon('2024-10-26', 120),
    noon('2024-11-04', 60),
  ];

  it('writes every photo its own hour, into the zone taken in and into another', async () => {
    const { dir, source, state } = await library('summer-time', PHOTOS);
    state.template = 'yyyy-MM-dd HH.mm.ss';
    state.cameras.targetTimezone = 'Europe/Paris';
    await state.handleRename();
    const paris = ['2024-03-09', '2024-04-02', '2024-10-26', '2024-11-04'].map(
      (date) => `${date} 12.00.00.JPG`,
    );
    expect((await readdir(dir)).sort()).toEqual(paris);
    await vi.waitFor(() => expect(source.items.map((i) => i.filename)).toEqual(paris));
    expect(state.suggestions.size).toBe(0);

    state.cameras.targetTimezone = 'America/New_York';
    await vi.waitFor(() => expect(state.suggestions.size).toBe(4));
    await state.handleRename();
    expect((await readdir(dir)).sort()).toEqual([
      '2024-03-09 06.00.00.JPG',
      '2024-04-02 06.00.00.JPG',
      '2024-10-26 06.00.00.JPG',
      '2024-11-04 06.00.00.JPG',
    ]);
  });
});

describe.skipIf(!korvoIpcAvailable())('collisions', () => {
  it('are numbered in capture order, and a free name is given without its number', async () => {
    // By path IMG_0001 comes first, by capture time IMG_0002; the plain name is taken on disk.
    const { dir, source, state } = await library('numbers', [
      { name: 'IMG_0001.JPG', camera: 'Canon', takenAt: '2024-07-04T14:30:50' },
      { name: 'IMG_0002.JPG', camera: 'Canon', takenAt: '2024-07-04T14:30:45' },
      { name: '2024-07-04 14.30.JPG' },
    ]);
    await state.handleRename();
    expect(await contents(dir)).toEqual({
      '2024-07-04 14.30.JPG': '2024-07-04 14.30.JPG',
      '2024-07-04 14.30 (2).JPG': 'IMG_0002.JPG',
      '2024-07-04 14.30 (3).JPG': 'IMG_0001.JPG',
    });
    await vi.waitFor(() =>
      expect(source.items.map((i) => i.filename)).not.toContain('IMG_0001.JPG'),
    );
    state.template = 'yyyy-MM-dd HH.mm.ss';
    await vi.waitFor(() => expect(state.suggestions.size).toBe(2));
    await state.handleRename();
    expect(await contents(dir)).toEqual({
      '2024-07-04 14.30.JPG': '2024-07-04 14.30.JPG',
      '2024-07-04 14.30.45.JPG': 'IMG_0002.JPG',
      '2024-07-04 14.30.50.JPG': 'IMG_0001.JPG',
    });
  });
});

describe.skipIf(!korvoIpcAvailable())('the next visit', () => {
  it('starts from the zone last confirmed and offers nothing already done', async () => {
    // A year of a phone in Berlin, noon each month with its true offset.
    const year = Array.from({ length: 12 }, (_, m) => ({
      name: `IMG_${String(m + 1).padStart(4, '0')}.JPG`,
      camera: 'Phone',
      takenAt: `2024-${String(m + 1).padStart(2, '0')}-15T12:00:00`,
      offset: m >= 3 && m <= 9 ? 120 : 60,
    }));
    const { source, state, preferences, open } = await library('revisit', year);
    expect(state.cameras.targetTimezone).not.toBe('Europe/Berlin');
    state.cameras.targetTimezone = 'Europe/Berlin';
    await state.handleRename();
    expect(state.hasErrors).toBe(false);
    expect(preferences.get('renameTimezone')).toBe('Europe/Berlin');
    await vi.waitFor(() =>
      expect(source.items.every((i) => i.filename.endsWith(' 12.00.JPG'))).toBe(true),
    );

    const again = open();
    await vi.waitFor(() => expect(again.renamableItems).toHaveLength(12));
    expect(again.cameras.targetTimezone).toBe('Europe/Berlin');
    expect(again.suggestions.size).toBe(0);
  });
});

describe.skipIf(!korvoIpcAvailable())('after a batch', () => {
  it('keeps the finished rows of a search they no longer match, and says how many', async () => {
    const { dir, source, state, refreshes } = await library(
      'search-view',
      [
        { name: 'IMG_0001 Rome.JPG', camera: 'Canon', takenAt: '2024-07-04T08:00:00' },
        { name: 'IMG_0002.JPG', camera: 'Canon', takenAt: '2024-07-04T09:00:00' },
      ],
      'search',
    );
    expect(state.renamedCount).toBeUndefined();
    await state.handleRename();
    expect(state.renamedCount).toBe(2);
    // The search lists none of them any more; the page still does, under their new names.
    await vi.waitFor(() => expect(refreshes.count).toBe(1));
    await vi.waitFor(() => expect(source.items).toHaveLength(0));
    const rows = state.rows.map((row) => row.filename).sort();
    expect(rows).toEqual(['2024-07-04 08.00 Rome.JPG', '2024-07-04 09.00.JPG']);
    expect(state.items.map((row) => row.path).sort()).toEqual(rows.map((n) => join(dir, n)));
    expect(state.suggestions.size).toBe(0);
    for (const row of state.rows)
      expect(newNameOf(state.resultFor(row.path), state.suggestions.get(row as never))).toBe(
        row.filename,
      );
  });
});
