// The file-watcher task under the real task manager, against the real native watcher, real
// folders and a real library. Task polls run on fake timers; the disk and the watcher's
// debounce take real time.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import {
  chmod,
  chown,
  mkdir,
  mkdtemp,
  rename,
  rm,
  stat,
  symlink,
  writeFile,
} from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { dispatchEvent, fsWatchStart, fsWatchStop, onFsChange } from '$lib/bridge';
import { execute, query, queryOne } from '$lib/db/client';
import { isRecorded, STORED_PHOTOS_REREAD } from '$lib/db/migrations';
import { PreferencesManager } from '$lib/preferences';
import {
  korvoIpcAvailable,
  korvoIpcPath,
  trackCalls,
  type TrackedCalls,
} from '$lib/bridge/testing';
import { openLibrary, type Library } from '$lib/roots/testing';
import { syncFolderDeep } from '$lib/sync/engine';
import { jpegWithExif } from '$lib/sync/exif-fixture';
import { toast } from '$lib/toast';
import { AppTaskManager, FILE_WATCHER_TASK, type FileWatcherPart } from './AppTaskManager.svelte';
import { FileWatcher } from './FileWatcher';
import { SyncProgress } from './SyncProgress.svelte';
import type { ManagedTask, TaskFn } from './types';

const realTimeout = globalThis.setTimeout;
const sleep = (ms: number) => new Promise((r) => realTimeout(r, ms));
async function until(test: () => boolean | Promise<boolean>, ms = 6000): Promise<void> {
  const end = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > end) throw new Error('timed out');
    await sleep(20);
  }
}

/**
 * Listens from now for the raw events of these paths under a watcher's id; the function it
 * gives resolves once they have all come and every call set off since has its answer.
 */
async function eventsOf(calls: TrackedCalls, watcherId: string, paths: string[]) {
  const reported = new Set<string>();
  const unlisten = await onFsChange((e) => {
    if (e.watcherId === watcherId) for (const p of e.paths) reported.add(p);
  });
  return async () => {
    try {
      await until(() => paths.every((p) => reported.has(p)), 15_000);
    } finally {
      unlisten();
    }
    await calls.settled();
  };
}

/**
 * Makes `name` in `folder` change, seen by a watcher of the test's own, and resolves once that
 * watcher has reported it and every call set off since has its answer: a watcher still running
 * there had the change at the same moment and has handed it over after the same debounce.
 */
async function changeUnwatched(calls: TrackedCalls, folder: string, name: string) {
  const id = `test-barrier:${folder}`;
  const path = join(folder, name);
  const reported = await eventsOf(calls, id, [path]);
  await fsWatchStart(id, [folder]);
  try {
    await writeFile(path, name);
    await reported();
  } finally {
    await fsWatchStop(id);
  }
}

const rowid = async (path: string) =>
  (await queryOne<{ id: number }>('SELECT rowid FROM photos WHERE path = ?', [path], ['id']))?.id;
const row = (path: string) =>
  queryOne<{ rowid: number; size: number; camera: string | null; width: number | null }>(
    'SELECT rowid, size, camera, width FROM photos WHERE path = ?',
    [path],
    ['rowid', 'size', 'camera', 'width'],
  );
const takenAt = async (path: string) =>
  (
    await queryOne<{ t: string | null }>(
      'SELECT taken_at FROM photos WHERE path = ?',
      [path],
      ['t'],
    )
  )?.t;
/** A photo with its own capture date. */
const dated = (dateTimeOriginal: string) =>
  jpegWithExif({ make: 'Canon', model: 'Canon EOS R5', dateTimeOriginal });
const analysed = async (path: string) =>
  (await queryOne('SELECT 1 FROM photos_ai WHERE path = ?', [path], ['one'])) !== undefined;

const idle: TaskFn = async function* () {
  for (;;) yield;
};

describe.skipIf(!korvoIpcAvailable())('the file-watcher task over korvo-ipc', () => {
  let lib: Library;
  let photos: string;
  let n = 0;
  beforeAll(async () => {
    lib = await openLibrary();
    photos = join(lib.home, 'Photos');
    await mkdir(photos);
    await lib.grant(photos);
  });
  afterAll(() => lib?.close());
  afterEach(async () => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    await execute('DELETE FROM roots');
    await execute('DELETE FROM photos');
  });

  /** A folder with these files, indexed, and listed as a root unless `connected` is false. */
  async function root(files: string[] = [], connected = true, name = `root-${++n}`) {
    const path = join(photos, name);
    await mkdir(path);
    for (const f of files) await writeFile(join(path, f), f);
    await syncFolderDeep(path);
    if (connected)
      await execute('INSERT INTO roots (root_path, display_name, added_at) VALUES (?, ?, ?)', [
        path,
        name,
        new Date().toISOString(),
      ]);
    return path;
  }

  function manager(watcher: FileWatcherPart) {
    const calls = trackCalls();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    const tasks = new AppTaskManager(new PreferencesManager(), {
      fileWatcher: watcher,
      syncProgress: new SyncProgress(),
      rootManager: undefined,
      modelManager: { isReady: false, check: async () => {} },
      visionTask: idle,
      queryPhotoAiInfo: async () => undefined,
    });
    const task = () => tasks.tasks.find((t) => t.id === FILE_WATCHER_TASK) as ManagedTask;
    /** Lets one poll interval pass, then lets the body work until it waits again. */
    const poll = async () => {
      await vi.advanceTimersByTimeAsync(1000);
      await calls.settled();
    };
    return { tasks, task, poll, calls };
  }

  it('watches every root, rescans once per run, and drains copied files in one step', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const a = await root(['a.jpg']);
    const missing = join(photos, 'missing');
    await execute('INSERT INTO roots (root_path, display_name, added_at) VALUES (?, ?, ?)', [
      missing,
      'missing',
      new Date().toISOString(),
    ]);
    const id = await rowid(join(a, 'a.jpg'));
    await rename(join(a, 'a.jpg'), join(a, 'b.jpg')); // while nobody watched

    const watcher = new FileWatcher();
    const { tasks, task, poll, calls } = manager(watcher);
    tasks.start(FILE_WATCHER_TASK);
    await until(() => task().state === 'idle');
    expect(task().progress).toMatchObject({ processed: 1, total: 1 });
    expect(await rowid(join(a, 'b.jpg'))).toBe(id);
    expect(watcher.watching).toEqual([a]);
    const warnings = warn.mock.calls.map((c) => String(c[0]));
    expect(warnings).toContain(
      `[file-watcher] failed to start watching ${missing}: Failed to watch ${missing}: No such file or directory`,
    );
    expect(warnings).toContain('[file-watcher] rescan failed for missing:');

    for (const f of ['x.jpg', 'y.jpg', 'z.jpg']) await writeFile(join(a, f), f);
    await until(() => watcher.queued === 3);
    expect(task().progress.processed).toBe(1); // nothing applied before the poll
    await poll();
    // The copies are an ingest of their own, counted from 0.
    await until(() => task().progress.processed === 3);
    expect(task().progress.total).toBe(3);
    expect(watcher.queued).toBe(0);
    for (const f of ['x.jpg', 'y.jpg', 'z.jpg']) expect(await rowid(join(a, f))).toBeDefined();

    // A new run watches again but does not rescan: a file added while stopped stays unknown.
    tasks.stop(FILE_WATCHER_TASK);
    await until(() => watcher.watching.length === 0);
    await changeUnwatched(calls, a, 'offline.jpg');
    tasks.start(FILE_WATCHER_TASK);
    await until(() => task().state === 'idle' && watcher.watching.length === 1);
    await poll();
    expect(task().progress.processed).toBe(0);
    expect(await rowid(join(a, 'offline.jpg'))).toBeUndefined();
    tasks.destroy();
    await until(() => watcher.watching.length === 0);
  });

  it('shows an ingest as work from its first drain to the poll that finds nothing more', async () => {
    const a = await root();
    const watcher = new FileWatcher();
    // Every value the body yields, in order.
    const yielded: unknown[] = [];
    const body = watcher.createTaskFn();
    const { tasks, task, poll } = manager({
      createTaskFn: () =>
        async function* (params, signal) {
          for await (const value of body(params, signal)) {
            yielded.push(value);
            yield value;
          }
        },
    });
    tasks.start(FILE_WATCHER_TASK);
    await until(() => task().state === 'idle' && watcher.watching.length === 1);
    // The progress the body reports through one poll: files written while it sleeps after a
    // drain count into the total at once, and are drained at the next poll.
    const drain = async (files: string[], queued = files.length) => {
      yielded.length = 0;
      for (const f of files) await writeFile(join(a, f), f);
      await until(() => watcher.queued === queued);
      await poll();
      const counts = () =>
        yielded.filter((y) => y === undefined || (typeof y === 'object' && 'processed' in y!));
      // Until the body waits again after its drain: a sleep between drains, or an idle wait.
      await until(() => {
        const last = counts().at(-1) as { processed: number; total: number } | undefined;
        const waiting = ['number', 'undefined'].includes(typeof yielded.at(-1));
        return waiting && yielded.length > 1 && (!last || last.processed === last.total);
      });
      // The first and the last report (a drain that takes long reports in between too).
      const all = counts();
      return all.length > 1 ? [all[0], all.at(-1)] : all;
    };

    // The total is known before the first row is written; between drains the task stays at work.
    expect(await drain(['a.jpg', 'b.jpg', 'c.jpg'])).toEqual([
      { processed: 0, total: 3 },
      { processed: 3, total: 3 },
    ]);
    expect(task()).toMatchObject({ state: 'running', progress: { processed: 3, total: 3 } });
    await writeFile(join(a, 'd.jpg'), 'd');
    await writeFile(join(a, 'e.jpg'), 'e');
    await until(() => watcher.queued === 2);
    await vi.advanceTimersByTimeAsync(250);
    expect(task()).toMatchObject({ state: 'running', progress: { processed: 3, total: 5 } });
    expect(await drain([], 2)).toEqual([
      { processed: 3, total: 5 },
      { processed: 5, total: 5 },
    ]);
    // A poll with nothing to do ends it; the next ingest counts afresh.
    expect(await drain([])).toEqual([{ processed: 0, total: 0 }, undefined]);
    expect(task().state).toBe('idle');
    expect(await drain(['f.jpg'])).toEqual([
      { processed: 0, total: 1 },
      { processed: 1, total: 1 },
    ]);
    tasks.destroy();
    await until(() => watcher.watching.length === 0);
  });

  it("drops a removed root's queued changes only, and keeps them when a root restarts", async () => {
    const p = await root([], false, 'Photos');
    const p2 = await root([], false, 'Photos2');
    const calls = trackCalls();
    const watcher = new FileWatcher();
    await watcher.startRoot(p);
    await watcher.startRoot(p2);
    await writeFile(join(p, 'a.jpg'), 'a');
    await writeFile(join(p2, 'b.jpg'), 'b');
    await until(() => watcher.queued === 2);

    await watcher.startRoot(p); // selected again
    expect(watcher.queued).toBe(2);
    expect(watcher.watching.sort()).toEqual([p, p2]);

    await watcher.stopRoot(p);
    expect(watcher.queued).toBe(1);
    expect(watcher.watching).toEqual([p2]);
    expect(watcher.rootSignal(p).aborted).toBe(true);
    await changeUnwatched(calls, p, 'late.jpg');
    expect(watcher.queued).toBe(1);

    const { tasks, task, poll } = manager(watcher);
    tasks.start(FILE_WATCHER_TASK);
    await until(() => task().state === 'idle');
    await poll();
    await until(() => task().progress.processed === 1);
    expect(await rowid(join(p2, 'b.jpg'))).toBeDefined();
    expect(await rowid(join(p, 'a.jpg'))).toBeUndefined();
    tasks.destroy();
    await until(() => watcher.watching.length === 0);

    // Connected again, the root starts a new lifetime.
    watcher.addRoot(p);
    expect(watcher.rootSignal(p).aborted).toBe(false);
  });

  it('ends in the error state with every watcher stopped when a drain fails', async () => {
    const a = await root();
    const b = await root();
    const watcher = new FileWatcher();
    const { tasks, task, poll, calls } = manager(watcher);
    tasks.start(FILE_WATCHER_TASK);
    await until(() => task().state === 'idle' && watcher.watching.length === 2);

    await execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'no more rows'); END",
    );
    try {
      await writeFile(join(a, 'c.jpg'), 'c');
      await until(() => watcher.queued === 1);
      await poll();
      await until(() => task().state === 'error');
      expect(task().error).toMatch(/no more rows/);
      expect(task().retryable).toBe(false);
      await until(() => watcher.watching.length === 0);
      expect(watcher.queued).toBe(0); // the taken changes are lost
      await changeUnwatched(calls, b, 'd.jpg');
      expect(watcher.queued).toBe(0);
    } finally {
      await execute('DROP TRIGGER refuse');
    }
    tasks.destroy();
  });
});

/** Paths of the rows below a folder, relative to it. */
async function rowsUnder(folder: string): Promise<string[]> {
  const rows = await query<{ path: string }>(
    'SELECT path FROM photos WHERE substr(path, 1, length(?) + 1) = ? ORDER BY path',
    [folder, `${folder}/`],
    ['path'],
  );
  return rows.map((r) => r.path.slice(folder.length + 1));
}

/** Writes a tree: text or bytes for a file, null for a folder. */
async function writeTree(dir: string, files: Record<string, string | Uint8Array | null>) {
  for (const [name, content] of Object.entries(files)) {
    const path = join(dir, name);
    if (content === null) await mkdir(path, { recursive: true });
    else {
      await mkdir(join(path, '..'), { recursive: true });
      await writeFile(path, content);
    }
  }
}

/** What a test does to the tree before it is indexed, and before the task starts. */
interface Steps {
  beforeIndexing?: (path: string) => Promise<void>;
  beforeStart?: (path: string) => Promise<void>;
  /** The task's clock, for the syncs it makes at least once a minute. */
  now?: () => number;
}

/** A connected, indexed root under the real file-watcher task, and a way to wait for it. */
async function underTask(
  lib: Library,
  files: Record<string, string | Uint8Array | null>,
  steps: Steps = {},
) {
  const path = join(lib.home, 'Photos', `tree-${Math.random().toString(36).slice(2, 8)}`);
  await mkdir(path, { recursive: true });
  await writeTree(path, files);
  await steps.beforeIndexing?.(path);
  await syncFolderDeep(path);
  await steps.beforeStart?.(path);
  await execute('INSERT INTO roots (root_path, display_name, added_at) VALUES (?, ?, ?)', [
    path,
    'tree',
    new Date().toISOString(),
  ]);
  return runTask(path, steps);
}

/** The file-watcher task, started afresh over a connected root, and a way to wait for it. */
async function runTask(path: string, steps: Steps = {}) {
  const calls = trackCalls();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  const watcher = new FileWatcher(undefined, steps.now);
  const tasks = new AppTaskManager(new PreferencesManager(), {
    fileWatcher: watcher,
    syncProgress: new SyncProgress(),
    rootManager: undefined,
    modelManager: { isReady: false, check: async () => {} },
    visionTask: idle,
    queryPhotoAiInfo: async () => undefined,
  });
  const task = () => tasks.tasks.find((t) => t.id === FILE_WATCHER_TASK) as ManagedTask;
  tasks.start(FILE_WATCHER_TASK);
  await until(() => task().state === 'idle' && watcher.watching.length === 1);
  /**
   * Lets polls pass (the watcher's debounce in real time) until the rows below are these and
   * `also` holds. The wait is long: on a machine as loaded as a parallel build leaves it, one
   * status read or drain may take seconds.
   */
  /** Lets one poll pass, after the watcher's debounce in real time, and the body work. */
  const poll = async () => {
    await sleep(150);
    await vi.advanceTimersByTimeAsync(1000);
    await calls.settled();
  };
  const follows = async (expected: string[], also: () => Promise<boolean> = async () => true) => {
    const end = Date.now() + 15_000;
    for (;;) {
      await poll();
      const rows = await rowsUnder(path);
      const same = JSON.stringify(rows) === JSON.stringify(expected);
      if (watcher.queued === 0 && same && (await also())) return;
      if (Date.now() > end) {
        expect(rows).toEqual(expected);
        return;
      }
    }
  };
  const stop = async () => {
    tasks.destroy();
    await until(() => watcher.watching.length === 0);
  };
  return { path, follows, poll, stop, task, watcher, calls };
}

describe.skipIf(!korvoIpcAvailable())(
  'the library follows the disk under the task',
  {
    timeout: 30_000,
  },
  () => {
    let lib: Library;
    beforeAll(async () => {
      lib = await openLibrary();
      await mkdir(join(lib.home, 'Photos'));
      await lib.grant(join(lib.home, 'Photos'));
    });
    afterAll(() => lib?.close());
    afterEach(async () => {
      vi.useRealTimers();
      vi.restoreAllMocks();
      await execute('DELETE FROM roots');
      await execute('DELETE FROM photos');
    });

    it('puts an entry renamed twice in quick succession where it is now', async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const t = await underTask(lib, { A: null, 'A/p.jpg': 'p', 'A/Sub/q.jpg': 'q', 'a.jpg': 'a' });
      await rename(join(t.path, 'A'), join(t.path, 'B'));
      await rename(join(t.path, 'a.jpg'), join(t.path, 'b.jpg'));
      await sleep(30);
      await rename(join(t.path, 'B'), join(t.path, 'C'));
      await rename(join(t.path, 'b.jpg'), join(t.path, 'c.jpg'));
      await t.follows(['C', 'C/Sub', 'C/Sub/q.jpg', 'C/p.jpg', 'c.jpg']);
      await t.stop();
    });

    it.each([
      ['a new folder', 'New Folder', 'Holiday'],
      ["an extractor's hidden folder", '.unzip-tmp', 'Album'],
    ])('syncs %s renamed within one drain with everything in it', async (_, made, final) => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const t = await underTask(lib, {});
      await mkdir(join(t.path, made));
      const names = ['1.jpg', '2.jpg', '3.jpg', '4.jpg', '5.jpg'];
      for (const name of names) await writeFile(join(t.path, made, name), jpegWithExif());
      await mkdir(join(t.path, made, 'Inner'));
      await writeFile(join(t.path, made, 'Inner/6.jpg'), 'six');
      await rename(join(t.path, made), join(t.path, final));
      await t.follows([
        final,
        `${final}/1.jpg`,
        `${final}/2.jpg`,
        `${final}/3.jpg`,
        `${final}/4.jpg`,
        `${final}/5.jpg`,
        `${final}/Inner`,
        `${final}/Inner/6.jpg`,
      ]);
      await t.stop();
    });

    it('reads a photo again when a program saves it through a temporary file', async () => {
      const first = jpegWithExif({ make: 'Canon', model: 'Canon EOS R5', width: 60 });
      const t = await underTask(lib, { 'photo.jpg': first, 'same.jpg': first });
      const photo = join(t.path, 'photo.jpg');
      const same = join(t.path, 'same.jpg');
      const id = await rowid(photo);
      for (const p of [photo, same])
        await execute("INSERT INTO photos_ai (path, processed_at) VALUES (?, 'then')", [p]);

      // New content: the row keeps its id, takes the new status and EXIF, and loses its analysis.
      const edited = jpegWithExif({ make: 'NIKON CORPORATION', model: 'NIKON D850', padding: 99 });
      await writeFile(join(t.path, '.photo.jpg.swp'), edited);
      await rename(join(t.path, '.photo.jpg.swp'), photo);
      // The same bytes and time (a copy that keeps the time): nothing to read again.
      const ms = Number((await stat(same, { bigint: true })).mtimeNs / 1000000n);
      await writeFile(join(t.path, '.same.jpg.tmp'), first);
      // Set to the millisecond exactly (a time in seconds as a float would round).
      const seconds = `@${Math.floor(ms / 1000)}.${String(ms % 1000).padStart(3, '0')}`;
      execFileSync('touch', ['-m', '-d', seconds, join(t.path, '.same.jpg.tmp')]);
      await rename(join(t.path, '.same.jpg.tmp'), same);

      await t.follows(
        ['photo.jpg', 'same.jpg'],
        async () => (await row(photo))?.size === edited.length,
      );
      expect(await row(photo)).toMatchObject({
        rowid: id,
        size: edited.length,
        camera: 'NIKON CORPORATION NIKON D850',
        width: null,
      });
      expect(await analysed(photo)).toBe(false);
      expect(await row(same)).toMatchObject({ camera: 'Canon EOS R5', width: 60 });
      expect(await analysed(same)).toBe(true);
      await t.stop();
    });

    it('reads a photo again whose save through a temporary file a drain listed before its event', async () => {
      const t = await underTask(lib, { 'photo.jpg': dated('2020:01:01 10:00:00') });
      const photo = join(t.path, 'photo.jpg');
      await execute("INSERT INTO photos_ai (path, processed_at) VALUES (?, 'then')", [photo]);
      // Another change in the folder waits in the queue...
      await writeFile(join(t.path, 'other.jpg'), dated('2021:01:01 10:00:00'));
      await until(() => t.watcher.queued > 0);
      // ...and its drain lists the folder once the save is on disk, before the save's event.
      const edited = jpegWithExif({
        make: 'NIKON CORPORATION',
        model: 'NIKON D850',
        dateTimeOriginal: '2024:05:05 05:05:05',
        padding: 77,
      });
      await writeFile(join(t.path, '.photo.jpg.tmp'), edited);
      await rename(join(t.path, '.photo.jpg.tmp'), photo);
      await vi.advanceTimersByTimeAsync(1000);
      await t.follows(
        ['other.jpg', 'photo.jpg'],
        async () => (await takenAt(photo)) === '2024-05-05T05:05:05',
      );
      expect(await row(photo)).toMatchObject({
        size: edited.length,
        camera: 'NIKON CORPORATION NIKON D850',
      });
      expect(await takenAt(photo)).toBe('2024-05-05T05:05:05');
      expect(await analysed(photo)).toBe(false);
      await t.stop();
    });

    it('reads a photo again that is rewritten in place at the same size', async () => {
      const first = dated('2020:01:01 10:00:00');
      const t = await underTask(lib, { 'photo.jpg': first });
      const photo = join(t.path, 'photo.jpg');
      await execute("INSERT INTO photos_ai (path, processed_at) VALUES (?, 'then')", [photo]);
      await sleep(20); // a time of its own
      const rewritten = dated('2023:03:03 03:03:03');
      expect(rewritten.length).toBe(first.length);
      await writeFile(photo, rewritten);
      await t.follows(['photo.jpg'], async () => (await takenAt(photo)) === '2023-03-03T03:03:03');
      expect(await takenAt(photo)).toBe('2023-03-03T03:03:03');
      expect(await analysed(photo)).toBe(false);
      await t.stop();
    });

    it('indexes a file written just before its folder, or one above it, is renamed or moved', async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const t = await underTask(lib, { F: null, 'P/Q': null, Dest: null });
      await writeFile(join(t.path, 'F/x.jpg'), 'x');
      await writeFile(join(t.path, 'P/Q/y.jpg'), 'y');
      await sleep(100);
      await rename(join(t.path, 'F'), join(t.path, 'G'));
      await rename(join(t.path, 'P'), join(t.path, 'Dest/P'));
      await t.follows(['Dest', 'Dest/P', 'Dest/P/Q', 'Dest/P/Q/y.jpg', 'G', 'G/x.jpg']);
      await t.stop();
    });

    it('never makes a row of a link, and a link that replaces a file takes its row away', async () => {
      const t = await underTask(lib, { 'a.jpg': 'a', 'b.jpg': 'b', Album: null });
      await symlink(join(t.path, 'a.jpg'), join(t.path, 'link.jpg'));
      await symlink(join(t.path, 'Album'), join(t.path, 'link-dir'));
      await symlink(join(t.path, 'a.jpg'), join(t.path, 'b.tmp'));
      await rename(join(t.path, 'b.tmp'), join(t.path, 'b.jpg'));
      await t.follows(['Album', 'a.jpg']);
      await t.stop();
    });

    it('brings the rows stored by an earlier version up to date between drains', async () => {
      const photo = jpegWithExif({ make: 'Canon', model: 'Canon EOS R5', width: 60, height: 40 });
      const t = await underTask(
        lib,
        { 'a.jpg': photo },
        {
          beforeStart: async (path) => {
            await execute('DELETE FROM _migrations WHERE id = ?', [STORED_PHOTOS_REREAD.id]);
            await execute('UPDATE photos SET width = 1, height = 2 WHERE path = ?', [
              join(path, 'a.jpg'),
            ]);
          },
        },
      );
      await t.follows(['a.jpg'], () => isRecorded(STORED_PHOTOS_REREAD));
      expect(await row(join(t.path, 'a.jpg'))).toMatchObject({ width: 60, camera: 'Canon EOS R5' });
      await t.stop();
    });

    it('syncs the whole root when its watcher lost changes it cannot name', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      const t = await underTask(lib, { 'a.jpg': 'a', 'Deep/Er/b.jpg': 'b' });
      // What the lost changes did: rows that no longer match the disk.
      await execute('DELETE FROM photos WHERE path = ?', [join(t.path, 'Deep/Er/b.jpg')]);
      await execute(
        "INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) VALUES (?, 'gone.jpg', 0, ?, 'c', 'u')",
        [join(t.path, 'Deep/gone.jpg'), join(t.path, 'Deep')],
      );
      dispatchEvent('fs://watch-error', {
        watcherId: t.path,
        message: 'Too many changes at once: the event queue overflowed and changes were lost',
      });
      await t.follows(['Deep', 'Deep/Er', 'Deep/Er/b.jpg', 'a.jpg']);
      await t.stop();
    });

    it('keeps up with a folder removed and copied back while files change in it', async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const t = await underTask(lib, { 'Trip/a.jpg': 'a', 'Trip/Day/b.jpg': 'b' });
      await rm(join(t.path, 'Trip'), { recursive: true });
      await writeTree(t.path, { 'Trip/c.jpg': 'c', 'Trip/Day/d.jpg': 'd' });
      await rename(join(t.path, 'Trip'), join(t.path, 'Out'));
      await rename(join(t.path, 'Out'), join(t.path, 'Trip'));
      await t.follows(['Trip', 'Trip/Day', 'Trip/Day/d.jpg', 'Trip/c.jpg']);
      await t.stop();
    });
  },
);

describe.skipIf(!korvoIpcAvailable())(
  'the file-watcher task when the watches run out',
  {
    timeout: 20_000,
  },
  () => {
    let lib: Library;
    beforeAll(async () => {
      // The root and two of its folders can be watched; after that the system has none left.
      lib = await openLibrary({ KORVO_TEST_WATCHES: '3' });
      await mkdir(join(lib.home, 'Photos'));
      await lib.grant(join(lib.home, 'Photos'));
    });
    afterAll(() => lib?.close());
    afterEach(() => {
      vi.useRealTimers();
      vi.restoreAllMocks();
    });

    it('starts, tells the user, and still syncs folders that cannot be watched', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const t = await underTask(lib, {
        'A/a.jpg': 'a',
        'B/b.jpg': 'b',
        'C/c.jpg': 'c',
        'D/d.jpg': 'd',
      });
      const limit = () =>
        toast.toasts.filter((x) => x.level === 'error' && x.message.includes('watch limit'));
      await until(() => limit().length === 1);
      expect(limit()[0]?.message).toContain(t.path);

      await mkdir(join(t.path, 'New'));
      await writeFile(join(t.path, 'New/n.jpg'), 'n');
      await t.follows([
        'A',
        'A/a.jpg',
        'B',
        'B/b.jpg',
        'C',
        'C/c.jpg',
        'D',
        'D/d.jpg',
        'New',
        'New/n.jpg',
      ]);
      expect(limit()).toHaveLength(1);
      await t.stop();
    });
  },
);

describe.skipIf(!korvoIpcAvailable())(
  'folders the watch limit leaves without a watch',
  { timeout: 40_000 },
  () => {
    let lib: Library;
    beforeAll(async () => {
      // The root and two of its four folders get a watch.
      lib = await openLibrary({ KORVO_TEST_WATCHES: '3' });
      await mkdir(join(lib.home, 'Photos'));
      await lib.grant(join(lib.home, 'Photos'));
    });
    afterAll(() => lib?.close());
    afterEach(() => {
      vi.useRealTimers();
      vi.restoreAllMocks();
    });

    it('are synced at least once a minute, and at each drain of the root', async () => {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      let clock = 0;
      // Which two get the watches follows the listing's order: each folder gets photos.
      const folders = ['A', 'B', 'C', 'D'];
      const t = await underTask(lib, { A: null, B: null, C: null, D: null }, { now: () => clock });
      const all = (...names: string[]) =>
        [...folders, ...folders.flatMap((f) => names.map((name) => `${f}/${name}`))].sort();

      // The two folders with a watch tell of their photos; their drain syncs the other two.
      for (const f of folders) await writeFile(join(t.path, f, '1.jpg'), jpegWithExif());
      await t.follows(all('1.jpg'));

      // A folder made now has no watch either: nothing tells of what is written into it...
      await mkdir(join(t.path, 'E'));
      await t.follows([...all('1.jpg'), 'E'].sort());
      const inE = ['E/1.jpg', 'E/2.jpg', 'E/3.jpg'];
      for (const p of inE) await writeFile(join(t.path, p), jpegWithExif());
      for (let k = 0; k < 5; k++) await t.poll();
      expect(await rowsUnder(t.path)).toEqual([...all('1.jpg'), 'E'].sort());
      // ...until a minute has passed.
      clock += 60_000;
      await t.follows([...all('1.jpg'), 'E', ...inE].sort());
      // Said once, with the setting that raises the limit.
      const told = toast.toasts.filter((x) => x.level === 'error' && x.message.includes(t.path));
      expect(told.map((x) => x.message)).toEqual([
        `The system's watch limit is reached: changes in some folders of ${t.path} can take a ` +
          'minute to appear. Raising the system setting fs.inotify.max_user_watches lets Korvo ' +
          'watch them all.',
      ]);
      await t.stop();
    });
  },
);

// Root reads every folder whatever its mode: the program runs without the capabilities that
// let it, as a user's program would, while the test writes where the user's tools can.
const unprivileged = process.getuid?.() === 0 && existsSync('/usr/bin/setpriv');

/** A korvo-ipc in `dir` that runs without root's read-anything capabilities. */
async function unprivilegedProgram(dir: string): Promise<string> {
  const program = join(dir, 'korvo-ipc');
  await writeFile(
    program,
    `#!/bin/sh\nexec /usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search ` +
      `'${korvoIpcPath()}' "$@"\n`,
  );
  await chmod(program, 0o755);
  return program;
}

/** Another user's file or folder, with this mode. */
async function othersWith(path: string, mode: number): Promise<void> {
  await chown(path, 65534, 65534);
  await chmod(path, mode);
}

describe.skipIf(!korvoIpcAvailable() || !unprivileged)(
  'folders that cannot be read under the task',
  { timeout: 60_000 },
  () => {
    let lib: Library;
    let tmp: string;
    beforeAll(async () => {
      tmp = await mkdtemp(join(tmpdir(), 'korvo-unprivileged-'));
      lib = await openLibrary({}, await unprivilegedProgram(tmp));
      await mkdir(join(lib.home, 'Photos'));
      await lib.grant(join(lib.home, 'Photos'));
    });
    afterAll(async () => {
      await lib?.close();
      await rm(tmp, { recursive: true, force: true });
    });
    afterEach(async () => {
      vi.useRealTimers();
      vi.restoreAllMocks();
      await execute('DELETE FROM roots');
      await execute('DELETE FROM photos');
    });
    const quiet = () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      vi.spyOn(console, 'error').mockImplementation(() => {});
    };

    it('finds a photo written into a folder while it could not be read, once it can', async () => {
      quiet();
      const t = await underTask(lib, { F: null, 'F/a.jpg': 'a', 'F/Sub/b.jpg': 'b' });
      await chmod(join(t.path, 'F'), 0o000);
      await t.follows(['F', 'F/Sub', 'F/Sub/b.jpg', 'F/a.jpg']);
      const come = await eventsOf(
        t.calls,
        t.path,
        ['F/new.jpg', 'F/Sub/deeper.jpg'].map((p) => join(t.path, p)),
      );
      await writeFile(join(t.path, 'F/new.jpg'), 'new');
      await writeFile(join(t.path, 'F/Sub/deeper.jpg'), 'deeper');
      await come(); // their events come, and name what cannot be read
      await t.follows(['F', 'F/Sub', 'F/Sub/b.jpg', 'F/a.jpg']);
      await chmod(join(t.path, 'F'), 0o755);
      await t.follows(['F', 'F/Sub', 'F/Sub/b.jpg', 'F/Sub/deeper.jpg', 'F/a.jpg', 'F/new.jpg']);
      await t.stop();
    });

    it('reads a photo that could not be read when its row was made, once it can be', async () => {
      quiet();
      // Written by another user's program with mode 0600, as with a umask of 077.
      const privately = async (path: string) => {
        await chown(path, 65534, 65534);
        await chmod(path, 0o600);
      };
      const photos = {
        'start.jpg': dated('2020:01:01 10:00:00'),
        'later.jpg': dated('2021:01:01 10:00:00'),
      };
      const t = await underTask(lib, photos, {
        beforeIndexing: async (path) => {
          for (const name of Object.keys(photos)) await privately(join(path, name));
        },
        // Readable before the task starts: the start-up rescan reads it.
        beforeStart: (path) => chmod(join(path, 'start.jpg'), 0o644),
      });
      const dates = async () =>
        Promise.all(
          ['later.jpg', 'running.jpg', 'start.jpg'].map((name) => takenAt(join(t.path, name))),
        );
      await until(async () => (await takenAt(join(t.path, 'start.jpg'))) === '2020-01-01T10:00:00');

      // One written while the task runs, its row made while it cannot be read.
      const running = join(t.path, 'running.jpg');
      const bytes = dated('2022:01:01 10:00:00');
      await writeFile(`${running}.part`, bytes);
      await privately(`${running}.part`);
      await rename(`${running}.part`, running);
      await t.follows(['later.jpg', 'running.jpg', 'start.jpg']);
      expect(await dates()).toEqual([null, null, '2020-01-01T10:00:00']);

      // Made readable, both are read: only their mode changed.
      await chmod(join(t.path, 'later.jpg'), 0o644);
      await chmod(running, 0o644);
      await t.follows(['later.jpg', 'running.jpg', 'start.jpg'], async () =>
        (await dates()).every((d) => d !== null),
      );
      expect(await dates()).toEqual([
        '2021-01-01T10:00:00',
        '2022-01-01T10:00:00',
        '2020-01-01T10:00:00',
      ]);
      expect(await row(running)).toMatchObject({ size: bytes.length, camera: 'Canon EOS R5' });
      await t.stop();
    });

    it('watches a folder whose watch failed once its mode changes, and sees what follows', async () => {
      quiet();
      const t = await underTask(lib, {});
      // Made unreadable, as a tool makes its folders before it opens them up at the end.
      await mkdir(join(t.path, 'F'), { mode: 0o000 });
      await t.follows(['F']);
      await writeFile(join(t.path, 'F/x.jpg'), 'x');
      await chmod(join(t.path, 'F'), 0o755);
      await t.follows(['F', 'F/x.jpg']);
      await writeFile(join(t.path, 'F/y.jpg'), 'y');
      await mkdir(join(t.path, 'F/Inner'));
      await writeFile(join(t.path, 'F/Inner/z.jpg'), 'z');
      await t.follows(['F', 'F/Inner', 'F/Inner/z.jpg', 'F/x.jpg', 'F/y.jpg']);
      await t.stop();
    });

    it('reads the stored photos again that the pass could not read, once it can', async () => {
      quiet();
      let clock = 0;
      const names = ['1.jpg', '2.jpg', '3.jpg'];
      const photos = Object.fromEntries(
        names.map((name, k) => [name, jpegWithExif({ width: 60 + k, height: 40 })]),
      );
      const t = await underTask(lib, photos, {
        now: () => clock,
        beforeStart: async (path) => {
          await execute('DELETE FROM _migrations WHERE id = ?', [STORED_PHOTOS_REREAD.id]);
          for (const name of names) {
            // As an earlier version stored it, and now another user's, mode 0600.
            await execute('UPDATE photos SET width = 1 WHERE path = ?', [join(path, name)]);
            await othersWith(join(path, name), 0o600);
          }
        },
      });
      const widths = () =>
        Promise.all(names.map(async (name) => (await row(join(t.path, name)))?.width));
      for (let k = 0; k < 5; k++) await t.poll();
      expect(await widths()).toEqual([1, 1, 1]);
      expect(await isRecorded(STORED_PHOTOS_REREAD)).toBe(false);

      for (const name of names) await chmod(join(t.path, name), 0o644);
      clock += 60_000;
      await t.follows(names, () => isRecorded(STORED_PHOTOS_REREAD));
      expect(await widths()).toEqual([60, 61, 62]);
      await t.stop();
    });

    it('reads a known photo listed without its status again, though the folder opens while closed', async () => {
      quiet();
      const names = ['a.jpg', 'b.jpg', 'c.jpg'];
      const t = await underTask(
        lib,
        Object.fromEntries(names.map((name) => [`F/${name}`, dated('2020:01:01 10:00:00')])),
      );
      const folder = join(t.path, 'F');
      const expected = ['F', ...names.map((name) => `F/${name}`)];
      const sizes = () =>
        Promise.all(names.map(async (name) => (await row(join(folder, name)))?.size ?? null));
      // Another user's folder that can be listed but not entered, for a moment.
      await othersWith(folder, 0o744);
      await t.follows(expected, async () => (await sizes()).every((size) => size === null));
      await t.stop();

      // Opened up while the program is closed, and one photo rewritten meanwhile.
      await chmod(folder, 0o755);
      const rewritten = dated('2024:06:01 12:00:00');
      await writeFile(join(folder, 'b.jpg'), rewritten);
      const onDisk = await Promise.all(
        names.map(async (name) => (await stat(join(folder, name))).size),
      );
      const again = await runTask(t.path);
      await again.follows(expected, async () => (await sizes()).every((size) => size !== null));
      expect(await sizes()).toEqual(onDisk);
      expect(await takenAt(join(folder, 'b.jpg'))).toBe('2024-06-01T12:00:00');
      await again.stop();
    });
  },
);

describe.skipIf(!korvoIpcAvailable() || !unprivileged)(
  'a folder moved to or from one the watch limit left without a watch',
  { timeout: 60_000 },
  () => {
    let lib: Library;
    let tmp: string;
    // Each test has a program of its own: the watches it used are not given back.
    beforeEach(async () => {
      tmp = await mkdtemp(join(tmpdir(), 'korvo-unprivileged-'));
      // The root and one folder get a watch.
      lib = await openLibrary({ KORVO_TEST_WATCHES: '2' }, await unprivilegedProgram(tmp));
      await mkdir(join(lib.home, 'Photos'));
      await lib.grant(join(lib.home, 'Photos'));
    });
    afterEach(async () => {
      vi.useRealTimers();
      vi.restoreAllMocks();
      await lib?.close();
      await rm(tmp, { recursive: true, force: true });
    });

    it("keeps its photos' rows, tags and named faces, either way", async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      vi.spyOn(console, 'error').mockImplementation(() => {});
      const names = ['1.jpg', '2.jpg', '3.jpg', '4.jpg', '5.jpg'];
      const t = await underTask(
        lib,
        Object.fromEntries(
          names.map((name, k) => [`a/${name}`, dated(`2020:01:0${k + 1} 10:00:00`)]),
        ),
      );
      const inside = (folder: string) => names.map((name) => `${folder}/${name}`);
      // The root and `a` have the two watches; `late`, made now, has none.
      await mkdir(join(t.path, 'late'));
      await t.follows(['a', ...inside('a'), 'late']);
      await execute("INSERT INTO people (id, name, named) VALUES ('anna', 'Anna', 1)");
      for (const [k, name] of names.entries()) {
        const path = join(t.path, 'a', name);
        await execute('INSERT INTO photos_ai (path, processed_at, tags) VALUES (?, ?, ?)', [
          path,
          'then',
          '["beach"]',
        ]);
        await execute(
          'INSERT INTO faces (id, photo_path, bbox_x, bbox_y, bbox_w, bbox_h, person_id) ' +
            "VALUES (?, ?, 0, 0, 1, 1, 'anna')",
          [`face-${k}`, path],
        );
      }
      const kept = async (folder: string) => {
        const paths = inside(folder).map((p) => join(t.path, p));
        const count = async (sql: string) =>
          (await query(sql, [JSON.stringify(paths)], ['n']))[0]?.n;
        return {
          ids: await Promise.all(paths.map(rowid)),
          tagged: await count(
            'SELECT count(*) FROM photos_ai WHERE tags IS NOT NULL AND path IN (SELECT value FROM json_each(?))',
          ),
          anna: await count(
            "SELECT count(*) FROM faces WHERE person_id = 'anna' AND photo_path IN (SELECT value FROM json_each(?))",
          ),
        };
      };
      const before = await kept('a');
      expect(before).toMatchObject({ tagged: 5, anna: 5 });

      await rename(join(t.path, 'a'), join(t.path, 'late/a'));
      await t.follows(['late', 'late/a', ...inside('late/a')]);
      expect(await kept('late/a')).toEqual(before);

      await rename(join(t.path, 'late/a'), join(t.path, 'a'));
      await t.follows(['a', ...inside('a'), 'late']);
      expect(await kept('a')).toEqual(before);
      await t.stop();
    });

    it('still syncs a folder without a watch once the folder above it is renamed', async () => {
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      vi.spyOn(console, 'error').mockImplementation(() => {});
      let clock = 0;
      const t = await underTask(
        lib,
        { 'a/1.jpg': dated('2020:01:01 10:00:00') },
        { now: () => clock },
      );
      // The root and `a` have the two watches; `a/late`, made now, has none.
      await mkdir(join(t.path, 'a/late'));
      await t.follows(['a', 'a/1.jpg', 'a/late']);
      const tree = (top: string, ...names: string[]) => [
        top,
        `${top}/1.jpg`,
        `${top}/late`,
        ...names.map((name) => `${top}/late/${name}`),
      ];
      await rename(join(t.path, 'a'), join(t.path, 'b'));
      await t.follows(tree('b'));
      // Nothing tells of what is written there; the sync due once a minute finds it.
      await writeFile(join(t.path, 'b/late/2.jpg'), dated('2021:01:01 10:00:00'));
      clock += 60_000;
      await t.follows(tree('b', '2.jpg'));

      // Renamed again, and the sync due comes before the rename is drained: it finds the
      // folder without a watch gone.
      const renamed = await eventsOf(t.calls, t.path, [join(t.path, 'b'), join(t.path, 'c')]);
      await rename(join(t.path, 'b'), join(t.path, 'c'));
      clock += 60_000;
      await t.poll();
      await renamed();
      await t.follows(tree('c', '2.jpg'));
      await writeFile(join(t.path, 'c/late/3.jpg'), dated('2022:01:01 10:00:00'));
      clock += 60_000;
      await t.follows(tree('c', '2.jpg', '3.jpg'));
      await t.stop();
    });
  },
);
