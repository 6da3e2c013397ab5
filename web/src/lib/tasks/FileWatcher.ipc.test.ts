// The file-watcher task under the real task manager, against the real native watcher, real
// folders and a real library. Task polls run on fake timers; the disk and the watcher's
// debounce take real time.
import { mkdir, rename, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { execute, queryOne } from '$lib/db/client';
import { PreferencesManager } from '$lib/preferences';
import { korvoIpcAvailable, openLibrary, type Library } from '$lib/roots/testing';
import { syncFolderDeep } from '$lib/sync/engine';
import { AppTaskManager, FILE_WATCHER_TASK } from './AppTaskManager.svelte';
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
/** Long enough for the watcher's debounce and the classification's status reads. */
const settle = () => sleep(900);

const rowid = async (path: string) =>
  (await queryOne<{ id: number }>('SELECT rowid FROM photos WHERE path = ?', [path], ['id']))?.id;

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

  function manager(watcher: FileWatcher) {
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
    /** Lets one poll interval pass, then lets the body work. */
    const poll = async () => {
      await vi.advanceTimersByTimeAsync(1000);
      await sleep(50);
    };
    return { tasks, task, poll };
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
    const { tasks, task, poll } = manager(watcher);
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
    await until(() => task().progress.processed === 4);
    expect(task().progress.total).toBe(4);
    expect(watcher.queued).toBe(0);
    for (const f of ['x.jpg', 'y.jpg', 'z.jpg']) expect(await rowid(join(a, f))).toBeDefined();

    // A new run watches again but does not rescan: a file added while stopped stays unknown.
    tasks.stop(FILE_WATCHER_TASK);
    await until(() => watcher.watching.length === 0);
    await writeFile(join(a, 'offline.jpg'), 'o');
    await settle();
    tasks.start(FILE_WATCHER_TASK);
    await until(() => task().state === 'idle' && watcher.watching.length === 1);
    await poll();
    expect(task().progress.processed).toBe(0);
    expect(await rowid(join(a, 'offline.jpg'))).toBeUndefined();
    tasks.destroy();
    await until(() => watcher.watching.length === 0);
  });

  it("drops a removed root's queued changes only, and keeps them when a root restarts", async () => {
    const p = await root([], false, 'Photos');
    const p2 = await root([], false, 'Photos2');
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
    await writeFile(join(p, 'late.jpg'), 'l');
    await settle();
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
    const { tasks, task, poll } = manager(watcher);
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
      await writeFile(join(b, 'd.jpg'), 'd');
      await settle();
      expect(watcher.queued).toBe(0);
    } finally {
      await execute('DROP TRIGGER refuse');
    }
    tasks.destroy();
  });
});
