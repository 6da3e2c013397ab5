import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { execute, query } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { trackCalls } from '$lib/bridge/testing';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import { toast } from '$lib/toast';
import { queryFolder } from './browse-query';
import { Source } from './Source.svelte';

let folder: GrantedFolder | undefined;
let root = '';
let source: Source;
let runs = 0;

beforeAll(async () => {
  if (!korvoIpcAvailable()) return;
  folder = await openGrantedFolder({ database: true });
  root = folder.root;
});
afterAll(() => folder?.close());

afterEach(async () => {
  source?.destroy();
  toast.clear();
  vi.restoreAllMocks();
  await execute('DROP TRIGGER IF EXISTS refuse');
});

/** Files on disk with their rows, in a folder of their own; then a Source over that folder. */
async function listing(name: string, entries: string[]): Promise<string> {
  const dir = join(root, name);
  await mkdir(dir);
  await addEntry(dir, true);
  for (const entry of entries) {
    const isFolder = entry.endsWith('/');
    const path = join(dir, entry.replace(/\/$/, ''));
    if (isFolder) await mkdir(path);
    else await writeFile(path, entry);
    await addEntry(path, isFolder);
  }
  vi.spyOn(console, 'log').mockImplementation(() => {});
  runs = 0;
  source = new Source(() => {
    runs += 1;
    return queryFolder(dir);
  });
  await vi.waitFor(() => expect(source.items).toHaveLength(entries.length));
  return dir;
}

async function addEntry(path: string, isFolder: boolean) {
  const slash = path.lastIndexOf('/');
  await execute(
    'INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) ' +
      "VALUES (?, ?, ?, ?, 'then', 'then')",
    [path, path.slice(slash + 1), isFolder ? 1 : 0, path.slice(0, slash)],
  );
}

async function rowsUnder(dir: string) {
  const rows = await query<{ path: string }>(
    'SELECT path FROM photos WHERE parent_path = ? ORDER BY path',
    [dir],
    ['path'],
  );
  return rows.map((r) => r.path.slice(dir.length + 1));
}

const names = () => source.rawItems.map((i) => i.filename);
const listed = (filename: string) => source.rawItems.find((i) => i.filename === filename) as Item;
const toasts = () => toast.toasts.map((t) => t.message);

/** Makes a file immune to moving (root only): the trash command then fails for it. */
function immutable(path: string, on: boolean): boolean {
  try {
    execFileSync('chattr', [on ? '+i' : '-i', path], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

describe.skipIf(!korvoIpcAvailable())('trash', () => {
  it('puts back the failing item and the untried ones at their places', async (ctx) => {
    const dir = await listing('t1', ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg']);
    if (!immutable(join(dir, 'b.jpg'), true)) ctx.skip();
    try {
      const [a, b, c] = source.rawItems as [Item, Item, Item];
      await source.trash([a, b, c]);
      expect(names()).toEqual(['b.jpg', 'c.jpg', 'd.jpg']);
      expect(toasts()).toHaveLength(1);
      expect(toasts()[0]).toMatch(/^Failed to move "b\.jpg" to trash: .*Operation not permitted/);
      expect(existsSync(join(dir, 'a.jpg'))).toBe(false);
      expect(existsSync(join(folder!.trash, 'files/a.jpg'))).toBe(true);
      expect(await rowsUnder(dir)).toEqual(['b.jpg', 'c.jpg', 'd.jpg']);
    } finally {
      immutable(join(dir, 'b.jpg'), false);
    }
  });

  it('puts items back where they stood among items that were kept', async (ctx) => {
    const dir = await listing('t2', ['a.jpg', 'b1.jpg', 'c.jpg', 'd1.jpg', 'e.jpg']);
    if (!immutable(join(dir, 'c.jpg'), true)) ctx.skip();
    try {
      await source.trash(['a.jpg', 'c.jpg', 'e.jpg'].map(listed));
      expect(names()).toEqual(['b1.jpg', 'c.jpg', 'd1.jpg', 'e.jpg']);
    } finally {
      immutable(join(dir, 'c.jpg'), false);
    }
  });

  it('skips items not listed and deletes only a folder its own row', async () => {
    const dir = await listing('t3', ['sub/', 'x.jpg']);
    await writeFile(join(dir, 'sub/inner.jpg'), 'inner');
    await addEntry(join(dir, 'sub/inner.jpg'), false);
    await execute(
      'INSERT INTO photo_embeddings (rowid, embedding) SELECT rowid, vec_f32(?) FROM photos WHERE path = ?',
      [JSON.stringify(new Array(768).fill(0.01)), join(dir, 'sub/inner.jpg')],
    );
    const ghost: Item = { path: join(dir, 'ghost.jpg'), filename: 'ghost.jpg', isFolder: false };
    await writeFile(ghost.path, 'not listed');

    await source.trash([ghost, listed('sub')]);
    expect(existsSync(ghost.path)).toBe(true);
    expect(names()).toEqual(['x.jpg']);
    expect(existsSync(join(folder!.trash, 'files/sub/inner.jpg'))).toBe(true);
    expect(await rowsUnder(dir)).toEqual(['x.jpg']);
    // The rows below wait for the watcher; their vectors are gone already.
    expect(await rowsUnder(join(dir, 'sub'))).toEqual(['inner.jpg']);
    const vectors = await query('SELECT rowid FROM photo_embeddings', [], ['rowid']);
    expect(vectors).toEqual([]);
  });

  it('only logs a failed database clean-up and goes on', async () => {
    const dir = await listing('t4', ['e.jpg', 'f.jpg']);
    await execute(
      `CREATE TRIGGER refuse BEFORE DELETE ON photos WHEN old.filename = 'e.jpg' ` +
        `BEGIN SELECT RAISE(ABORT, 'refused'); END`,
    );
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await source.trash(source.rawItems);
    expect(names()).toEqual([]);
    expect(toasts()).toEqual([]);
    expect(logged).toHaveBeenCalledWith(
      '[source] DB cleanup failed for e.jpg:',
      expect.stringContaining('refused'),
    );
    expect(existsSync(join(dir, 'f.jpg'))).toBe(false);
    expect(await rowsUnder(dir)).toEqual(['e.jpg']);
  });

  it('holds refreshes asked for meanwhile and runs them once afterwards', async () => {
    await listing('t5', ['g.jpg', 'h.jpg']);
    const calls = trackCalls();
    const trashing = source.trash([listed('g.jpg')]);
    source.refresh();
    source.refresh();
    await trashing;
    await vi.waitFor(() => expect(runs).toBe(2));
    await calls.settled();
    expect(runs).toBe(2);
    expect(names()).toEqual(['h.jpg']);
  });
});

describe.skipIf(!korvoIpcAvailable())('rename', () => {
  it('does nothing for the same name after trimming', async () => {
    const dir = await listing('r1', ['same.jpg']);
    await source.rename(listed('same.jpg'), '  same.jpg ');
    await source.rename(listed('same.jpg'), '   ');
    expect(names()).toEqual(['same.jpg']);
    expect(existsSync(join(dir, 'same.jpg'))).toBe(true);
    const raw = await source.renameRaw(listed('same.jpg'), ' same.jpg');
    expect(raw).toEqual({
      ok: false,
      error: { type: 'rename/no_change', message: 'No change needed' },
    });
  });

  it('shows the name at once and keeps the one the rename chose', async () => {
    const dir = await listing('r2', ['x.jpg', 'y.jpg']);
    const moves: [string, string][] = [];
    source.onRename((from, to) => moves.push([from, to]));
    const renaming = source.rename(listed('x.jpg'), ' y.jpg ');
    expect(names()).toEqual(['y.jpg', 'y.jpg']);
    await renaming;
    expect(names()).toEqual(['y (2).jpg', 'y.jpg']);
    expect(listed('y (2).jpg').path).toBe(join(dir, 'y (2).jpg'));
    expect(moves).toEqual([[join(dir, 'x.jpg'), join(dir, 'y (2).jpg')]]);
    expect(await rowsUnder(dir)).toEqual(['y (2).jpg', 'y.jpg']);
    const [row] = await query<{ filename: string; updated: string }>(
      'SELECT filename, updated_at FROM photos WHERE path = ?',
      [join(dir, 'y (2).jpg')],
      ['filename', 'updated'],
    );
    expect(row?.filename).toBe('y (2).jpg');
    expect(row?.updated).not.toBe('then');
  });

  it('rolls back with a toast when the file is gone', async () => {
    const dir = await listing('r3', ['z.jpg']);
    await rm(join(dir, 'z.jpg'));
    const moves: string[] = [];
    source.onRename((from) => moves.push(from));
    await source.rename(listed('z.jpg'), 'w.jpg');
    expect(names()).toEqual(['z.jpg']);
    expect(toasts()).toEqual([
      `Failed to rename: "z.jpg" can't be renamed because the file no longer exists`,
    ]);
    expect(moves).toEqual([]);
  });

  it('rejects when the database refuses, after the file and list took the name', async () => {
    const dir = await listing('r4', ['p.jpg']);
    await execute(
      "CREATE TRIGGER refuse BEFORE UPDATE ON photos BEGIN SELECT RAISE(ABORT, 'refused'); END",
    );
    await expect(source.rename(listed('p.jpg'), 'q.jpg')).rejects.toMatch(/refused/);
    expect(existsSync(join(dir, 'q.jpg'))).toBe(true);
    expect(names()).toEqual(['q.jpg']);
    // The mutation has ended: a refresh runs at once and shows the database's view.
    await execute('DROP TRIGGER refuse');
    source.refresh();
    await vi.waitFor(() => expect(runs).toBe(2));
    await vi.waitFor(() => expect(names()).toEqual(['p.jpg']));
  });

  it('renames raw without touching the list, the callback or the toasts', async () => {
    const dir = await listing('r5', ['m.jpg', 'n.jpg', 'gone.jpg']);
    await rm(join(dir, 'gone.jpg'));
    const moves: string[] = [];
    source.onRename((from) => moves.push(from));
    const done = await source.renameRaw(listed('m.jpg'), 'n.jpg');
    expect(done).toEqual({
      ok: true,
      value: { path: join(dir, 'n (2).jpg'), filename: 'n (2).jpg' },
    });
    expect(names()).toEqual(['gone.jpg', 'm.jpg', 'n.jpg']);
    expect(await rowsUnder(dir)).toEqual(['gone.jpg', 'n (2).jpg', 'n.jpg']);
    const failed = await source.renameRaw(listed('gone.jpg'), 'o.jpg');
    expect(failed).toMatchObject({ ok: false, error: { type: 'fs/not_found' } });
    expect([moves, toasts(), runs]).toEqual([[], [], 1]);
  });
});
