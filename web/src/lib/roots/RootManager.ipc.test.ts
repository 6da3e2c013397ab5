// The root actions against a real library and real folders (korvo-ipc), with scripted picker
// and confirmation answers, the real file watcher and the real sync engine.
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  afterAll,
  afterEach,
  beforeAll,
  beforeEach,
  describe,
  expect,
  it,
  vi,
  type Mock,
} from 'vitest';
import { blobParam, float32ToBytes, type SqlParam } from '$lib/bridge';
import { trackCalls } from '$lib/bridge/testing';
import { execute, query, queryOne } from '$lib/db/client';
import { subtreeCondition } from '$lib/db/subtree';
import { faceIdToRowid } from '$lib/faces/embedding';
import { holdReplies } from '$lib/navigation/testing';
import { browseUrl } from '$lib/navigation/url';
import { PreferencesManager, type RecentLocation } from '$lib/preferences';
import { syncFolderDeep } from '$lib/sync/engine';
import { FileWatcher } from '$lib/tasks/FileWatcher';
import { SyncProgress } from '$lib/tasks/SyncProgress.svelte';
import { toast } from '$lib/toast';
import { displayNameOf, RootManager, type RootRow } from './RootManager.svelte';
import { korvoIpcAvailable, openLibrary, type Library } from './testing';

// Told of each navigation once the URL has changed, as the browse page's effects are.
const navigation = vi.hoisted(() => ({ onNavigate: undefined as (() => void) | undefined }));
vi.mock('$app/navigation', () => ({
  goto: async (url: string) => {
    history.pushState({}, '', url);
    navigation.onNavigate?.();
  },
  replaceState: () => {},
}));

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
async function until(test: () => boolean | Promise<boolean>, ms = 4000): Promise<void> {
  const end = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > end) throw new Error(`timed out: ${String(test)}`);
    await sleep(20);
  }
}

const here = () => {
  const url = new URL(window.location.href);
  return url.pathname + url.search;
};
const rowCount = async (sql: string, params: SqlParam[] = []) =>
  (await queryOne<{ n: number }>(sql, params, ['n']))?.n;
const photoRows = (root: string) => {
  const subtree = subtreeCondition(root);
  return rowCount(`SELECT count(*) FROM photos WHERE ${subtree.sql}`, subtree.params);
};
const roots = async () =>
  (
    await query<{ path: string }>('SELECT root_path FROM roots ORDER BY root_path', [], ['path'])
  ).map((r) => r.path);

it.each([
  ['/home/me/Photos', 'Photos'],
  ['/', '/'],
  ['/a/Ünïcode name', 'Ünïcode name'],
])('the display name of %s is %s', (path, name) => {
  expect(displayNameOf(path)).toBe(name);
});

describe.skipIf(!korvoIpcAvailable())('the root manager over korvo-ipc', () => {
  let lib: Library;
  let base: string;
  let n = 0;
  beforeAll(async () => {
    lib = await openLibrary();
    base = join(lib.home, 'Pictures');
    await mkdir(base);
    // Granted as a whole, so that selecting any root below it can list the root.
    await lib.grant(base);
  });
  afterAll(() => lib?.close());

  let watcher: FileWatcher;
  let progress: SyncProgress;
  let prefs: PreferencesManager;
  let manager: RootManager;
  let refresh: Mock<() => void>;
  let tree: {
    refreshRoot: Mock<(rootPath: string) => Promise<void>>;
    removeRoot: Mock<(rootPath: string) => void>;
  };
  // Each test's folders live in a folder of their own.
  let dir: string;
  beforeEach(async () => {
    dir = join(base, `test-${++n}`);
    await mkdir(dir);
    watcher = new FileWatcher();
    progress = new SyncProgress();
    prefs = new PreferencesManager();
    manager = new RootManager(progress, watcher, prefs);
    refresh = vi.fn();
    tree = { refreshRoot: vi.fn(async () => {}), removeRoot: vi.fn() };
    manager.setRefreshCallback(refresh);
    manager.setFolderTree(tree);
    history.replaceState({}, '', '/');
    toast.clear();
  });
  afterEach(async () => {
    await watcher.stopAll();
    vi.restoreAllMocks();
    await execute('DELETE FROM roots');
    await execute('DELETE FROM photos');
  });

  /** A new folder holding these entries (a name ending in "/" is a folder). */
  async function folder(entries: string[], name: string): Promise<string> {
    const path = join(dir, name);
    await mkdir(path, { recursive: true });
    for (const e of entries) {
      if (e.endsWith('/')) await mkdir(join(path, e), { recursive: true });
      else await writeFile(join(path, e), e);
    }
    return path;
  }

  async function connect(path: string, addedAt: string): Promise<RootRow> {
    await execute('INSERT INTO roots (root_path, display_name, added_at) VALUES (?, ?, ?)', [
      path,
      displayNameOf(path),
      addedAt,
    ]);
    await manager.load();
    return manager.roots.find((r) => r.rootPath === path) as RootRow;
  }

  it('adds a folder: its row, its folder opened, a deep index refreshing the view, a watcher', async () => {
    const files = Array.from({ length: 25 }, (_, i) => `p${i}.jpg`);
    const path = await folder([...files, 'Day/', 'Day/a.jpg', 'Day/b.jpg'], 'Trips');
    const start = vi.spyOn(progress, 'start');
    await lib.answer(path);
    const before = Date.now();
    await manager.addLocal();

    expect(manager.roots).toHaveLength(1);
    const row = manager.roots[0] as RootRow;
    expect(row).toMatchObject({
      rootPath: path,
      displayName: 'Trips',
      syncCursor: null,
      lastSyncedAt: null,
    });
    expect(row.addedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(Date.parse(row.addedAt)).toBeGreaterThanOrEqual(before - 1);
    expect(manager.loaded).toBe(true);
    expect(here()).toBe(browseUrl({ folder: path }));
    expect(manager.activeRootPath).toBe(path);
    expect(start.mock.calls).toEqual([['Trips']]);
    expect(await photoRows(path)).toBe(28);
    // At the 10th of the 28 written entries (the 20th comes too soon after), then once the
    // index is done.
    expect(refresh.mock.calls.length).toBeGreaterThanOrEqual(2);
    expect(refresh.mock.calls.length).toBeLessThanOrEqual(3);
    expect(tree.refreshRoot).toHaveBeenCalledWith(path);
    expect(watcher.watching).toEqual([path]);
    expect(progress.active).toBe(false);

    await lib.answer(null); // cancelled
    await manager.addLocal();
    expect(await roots()).toEqual([path]);
  });

  it('makes the new root active before opening its folder, so no second sync starts', async () => {
    const path = await folder(['a.jpg', 'b.jpg', 'Sub/', 'Sub/c.jpg'], 'Fresh');
    const select = vi.spyOn(manager, 'select');
    const activeAtNavigation: (string | undefined)[] = [];
    // What the browse page's deep-link effect does on a folder without an active root.
    navigation.onNavigate = () => {
      activeAtNavigation.push(manager.activeRootPath);
      const root = manager.roots.find((r) => r.rootPath === path);
      if (!manager.activeRootPath && root) void manager.select(root);
    };
    try {
      await lib.answer(path);
      await manager.addLocal();
    } finally {
      navigation.onNavigate = undefined;
    }
    expect(activeAtNavigation).toEqual([path]);
    expect(select).not.toHaveBeenCalled();
    expect(await photoRows(path)).toBe(4);
  });

  it.each([
    ['the same folder', 'Photos', undefined, 'Photos', 'Photos'],
    [
      'a folder inside a root',
      'Photos/2024',
      'This folder is already inside "Photos"',
      'Photos/2024',
      'Photos',
    ],
    [
      'a folder holding a root',
      'Other',
      '"2024" is already inside this folder. Adding overlapping folders is not yet supported.',
      'Other/2024',
      'Other/2024',
    ],
  ])(
    'adding %s navigates, selects and inserts nothing',
    async (_, picked, info, opened, active) => {
      const photos = await folder(['2024/'], 'Photos');
      const other = await folder(['2024/'], 'Other');
      await connect(photos, '2024-01-01T00:00:00.000Z');
      await connect(join(other, '2024'), '2024-01-02T00:00:00.000Z');
      const before = await roots();
      await lib.answer(join(dir, picked));
      await manager.addLocal();
      expect(toast.toasts.map((t) => [t.level, t.message])).toEqual(info ? [['info', info]] : []);
      expect(here()).toBe(browseUrl({ folder: join(dir, opened) }));
      expect(manager.activeRootPath).toBe(join(dir, active));
      expect(watcher.watching).toEqual([join(dir, active)]);
      expect(await roots()).toEqual(before);
    },
  );

  it('adds a folder whose name only begins like a root, or differs in case', async () => {
    const photos = await folder([], 'Photos');
    await connect(photos, '2024-01-01T00:00:00.000Z');
    for (const name of ['Photos2', 'photos']) {
      const path = await folder(['a.jpg'], name);
      await lib.answer(path);
      await manager.addLocal();
      expect(toast.toasts).toEqual([]);
      expect(await photoRows(path)).toBe(1);
    }
    expect(manager.roots.map((r) => r.displayName)).toEqual(['photos', 'Photos2', 'Photos']);
  });

  async function analyse(path: string, face: string) {
    const v = blobParam(float32ToBytes(Array.from({ length: 768 }, (_, i) => (i === 0 ? 1 : 0))));
    await execute(
      'INSERT INTO photos_ai (path, embedding, processed_at, tags) VALUES (?, ?, ?, ?)',
      [path, v, '2024-01-01T00:00:00.000Z', '["beach"]'],
    );
    await execute(
      'INSERT INTO photo_embeddings (rowid, embedding) SELECT rowid, vec_f32(?) FROM photos WHERE path = ?',
      [v, path],
    );
    await execute(
      'INSERT INTO faces (id, photo_path, bbox_x, bbox_y, bbox_w, bbox_h) VALUES (?, ?, 0, 0, 1, 1)',
      [face, path],
    );
    const f = blobParam(float32ToBytes(Array.from({ length: 128 }, (_, i) => (i === 0 ? 1 : 0))));
    await execute('INSERT INTO face_embeddings (rowid, embedding) VALUES (?, vec_f32(?))', [
      faceIdToRowid(face),
      f,
    ]);
  }

  async function remaining(path: string, face: string) {
    const below = subtreeCondition(path);
    return {
      rows: await photoRows(path),
      analysis: await rowCount(`SELECT count(*) FROM photos_ai WHERE ${below.sql}`, below.params),
      faces: await rowCount('SELECT count(*) FROM faces WHERE id = ?', [face]),
      vectors: await rowCount(
        'SELECT count(*) FROM photo_embeddings WHERE rowid IN ' +
          `(SELECT rowid FROM photos WHERE ${below.sql})`,
        below.params,
      ),
      faceVectors: await rowCount('SELECT count(*) FROM face_embeddings WHERE rowid = ?', [
        faceIdToRowid(face),
      ]),
    };
  }

  it('removes a root with its rows, analysis, faces, vectors, recents and queued changes', async () => {
    const photos = await folder(['a.jpg', 'Sub/', 'Sub/b.jpg'], 'Photos');
    const photos2 = await folder(['c.jpg', 'x/'], 'Photos2');
    const p = await connect(photos, '2024-01-01T00:00:00.000Z');
    const p2 = await connect(photos2, '2024-01-02T00:00:00.000Z');
    await syncFolderDeep(photos);
    await syncFolderDeep(photos2);
    await watcher.startRoot(photos);
    await manager.select(p2);
    await analyse(join(photos, 'Sub/b.jpg'), 'face-a');
    await analyse(join(photos2, 'c.jpg'), 'face-b');
    const faceVectorsBefore = await rowCount('SELECT count(*) FROM face_embeddings');
    const recent = (rootPath: string, folderPath?: string): RecentLocation => ({
      rootPath,
      folderName: 'x',
      visitedAt: '2024-01-01T00:00:00.000Z',
      ...(folderPath ? { folderPath } : {}),
    });
    prefs.set('recentLocations', [
      recent(photos, join(photos, 'Sub')),
      recent(photos2),
      recent(photos),
    ]);
    await writeFile(join(photos, 'new.jpg'), 'n');
    await writeFile(join(photos2, 'new.jpg'), 'n');
    await until(() => watcher.queued === 2);
    history.pushState({}, '', browseUrl({ folder: join(photos2, 'x') }));

    await lib.answer(false); // declined
    await manager.remove(p);
    expect(await roots()).toEqual([photos, photos2]);
    expect((await remaining(photos, 'face-a')).rows).toBe(3);

    await lib.answer(true);
    await manager.remove(p);
    expect(await roots()).toEqual([photos2]);
    expect(manager.roots.map((r) => r.rootPath)).toEqual([photos2]);
    expect(await remaining(photos, 'face-a')).toEqual({
      rows: 0,
      analysis: 0,
      faces: 0,
      vectors: 0,
      faceVectors: 0,
    });
    expect(await remaining(photos2, 'face-b')).toEqual({
      rows: 2,
      analysis: 1,
      faces: 1,
      vectors: 1,
      faceVectors: 1,
    });
    expect(await rowCount('SELECT count(*) FROM face_embeddings')).toBe(
      (faceVectorsBefore as number) - 1,
    );
    expect(prefs.get('recentLocations')).toEqual([recent(photos2)]);
    expect(watcher.queued).toBe(1);
    expect(watcher.watching).toEqual([photos2]);
    expect(tree.removeRoot).toHaveBeenCalledWith(photos);
    expect(here()).toBe(browseUrl({ folder: join(photos2, 'x') }));
    expect(manager.activeRootPath).toBe(photos2);

    await lib.answer(true);
    await manager.remove(p2);
    expect(here()).toBe('/home');
    expect(manager.activeRootPath).toBeUndefined();
    expect(manager.roots).toEqual([]);
    expect(watcher.queued).toBe(0);
  });

  it('leaves no row behind a root removed while its first index runs', async () => {
    const path = await folder(['a.jpg', 'b.jpg', 'Sub/', 'Sub/c.jpg', 'Sub/d.png'], 'Busy');
    const held = holdReplies((cmd) => cmd.startsWith('exif_extract'));
    const calls = trackCalls();
    try {
      await lib.answer(path);
      const adding = manager.addLocal();
      await until(() => held.held > 0);
      const root = manager.roots[0] as RootRow;
      await lib.answer(true);
      await manager.remove(root);
      held.releaseAll();
      await adding;
      // Whatever the index still sends goes on until nothing is held or waiting.
      await until(() => {
        held.releaseAll();
        return held.held === 0 && calls.open === 0;
      }, 20_000);
    } finally {
      held.restore();
    }
    expect(await photoRows(path)).toBe(0);
    expect(await roots()).toEqual([]);
    expect(watcher.watching).toEqual([]);
    expect(toast.toasts).toEqual([]);
  });

  it('selects, syncs the open folder and opens recent places, with the syncs in the background', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const trips = await folder(['a.jpg', 'Day/', 'Day/b.jpg', 'Day/c.jpg'], 'Trips');
    const t = await connect(trips, '2024-01-01T00:00:00.000Z');
    const gone = await connect(join(dir, 'Gone'), '2024-01-02T00:00:00.000Z');
    const start = vi.spyOn(progress, 'start');

    manager.syncCurrentFolder(); // no active root
    expect(start).not.toHaveBeenCalled();

    await manager.select(gone);
    expect(manager.activeRootPath).toBe(gone.rootPath);
    await until(() => refresh.mock.calls.length === 1);
    expect(toast.toasts).toHaveLength(1);
    expect(toast.toasts[0]).toMatchObject({ level: 'error', timeout: undefined });
    expect(toast.toasts[0]?.message.startsWith(`Failed to scan ${gone.rootPath}: `)).toBe(true);
    expect(warn.mock.calls.map((c) => String(c[0]))).toContainEqual(
      expect.stringMatching(/^\[file-watcher\] failed to start watching .*Gone: /),
    );
    toast.clear();

    await manager.select(t);
    await until(async () => (await photoRows(trips)) === 2);
    expect(watcher.watching).toEqual([trips]);

    history.pushState({}, '', browseUrl({ folder: join(trips, 'Day') }));
    manager.syncCurrentFolder();
    expect(start.mock.calls.at(-1)).toEqual([join(trips, 'Day')]);
    await until(async () => (await photoRows(trips)) === 4);

    await manager.navigateToLocation({
      rootPath: join(dir, 'Unknown'),
      folderName: 'x',
      visitedAt: '2024-01-01T00:00:00.000Z',
    });
    expect(here()).toBe(browseUrl({ folder: join(trips, 'Day') }));
    await execute('DELETE FROM photos');
    await manager.navigateToLocation({
      rootPath: trips,
      folderPath: join(trips, 'Day'),
      folderName: 'Day',
      visitedAt: '2024-01-01T00:00:00.000Z',
    });
    expect(here()).toBe(browseUrl({ folder: join(trips, 'Day') }));
    expect(start.mock.calls.at(-1)).toEqual(['Trips']);
    await until(async () => (await photoRows(trips)) === 2);
    expect(toast.toasts).toEqual([]);
  });
});
