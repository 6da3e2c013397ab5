// The watcher classification against the real native watcher, real folders and a real library.
import { mkdir, rename, rm, symlink, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { dispatchEvent, onFsChange, type FsChangeEvent } from '$lib/bridge';
import { queryOne } from '$lib/db/client';
import { syncChanges, syncFolderDeep, type ChangeEvent } from '$lib/sync/engine';
import { trackCalls } from '$lib/bridge/testing';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from './testing';
import { classifyEvent, startWatching, type StopWatching } from './watcher';

const rowid = async (path: string) =>
  (await queryOne<{ id: number }>('SELECT rowid FROM photos WHERE path = ?', [path], ['id']))?.id;

function until<T>(get: () => T | undefined, ms = 5000): Promise<T> {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      const v = get();
      if (v !== undefined) resolve(v);
      else if (Date.now() - started > ms) reject(new Error('timed out'));
      else setTimeout(tick, 20);
    };
    tick();
  });
}

describe.skipIf(!korvoIpcAvailable())('watcher over korvo-ipc', () => {
  let folder: GrantedFolder;
  let n = 0;
  beforeAll(async () => {
    folder = await openGrantedFolder({ database: true });
  });
  afterAll(() => folder?.close());

  /**
   * A fresh synced root, watched; its changes are recorded and applied to the library.
   * `settled` resolves once every change delivered so far has been classified and applied.
   */
  async function watched(files: Record<string, string | null> = {}) {
    const calls = trackCalls();
    const root = join(folder.root, `root-${++n}`);
    await mkdir(root);
    for (const [name, content] of Object.entries(files)) {
      if (content === null) await mkdir(join(root, name), { recursive: true });
      else await writeFile(join(root, name), content);
    }
    await syncFolderDeep(root);
    const seen: ChangeEvent[] = [];
    const stop: StopWatching = await startWatching(root, (id, changes) => {
      expect(id).toBe(root);
      seen.push(...changes);
      void syncChanges(changes);
    });
    const wait = (type: string, path: string) =>
      until(() => seen.find((c) => c.type === type && c.item.path === join(root, path)));
    return { root, seen, stop, wait, settled: () => calls.settled() };
  }

  it('sends payloads with their keys in order and classifies creates with full items', async () => {
    const raw: FsChangeEvent[] = [];
    const unlisten = await onFsChange((e) => raw.push(e));
    const { root, stop, wait } = await watched();
    await writeFile(join(root, 'a.jpg'), 'abc');
    const add = await wait('add', 'a.jpg');
    expect(Object.keys(raw.find((e) => e.watcherId === root) ?? {})).toEqual([
      'watcherId',
      'kind',
      'paths',
    ]);
    expect(add.item).toMatchObject({
      filename: 'a.jpg',
      isFolder: false,
      parentPath: root,
      mimeType: 'image/jpeg',
      size: 3,
    });
    expect(add.item.modifiedAt).toMatch(/^\d{4}-\d\d-\d\dT.*\.\d{3}Z$/);
    unlisten();
    await stop();
  });

  it('keeps the row of a photo renamed inside the root; moves in and out are adds and deletes', async () => {
    const outside = join(folder.root, `outside-${n}`);
    await mkdir(outside);
    await writeFile(join(outside, 'in.jpg'), 'in');
    const { root, settled, stop, wait } = await watched({ 'a.jpg': 'a', 'gone.jpg': 'g' });
    const id = await rowid(join(root, 'a.jpg'));
    await rename(join(root, 'a.jpg'), join(root, 'b.jpg'));
    const change = await wait('rename', 'b.jpg');
    expect(change.previousPath).toBe(join(root, 'a.jpg'));
    expect(change.item.size).toBe(1);
    await settled();
    expect(await rowid(join(root, 'b.jpg'))).toBe(id);

    await rename(join(outside, 'in.jpg'), join(root, 'in.jpg'));
    await wait('add', 'in.jpg');
    await rename(join(root, 'gone.jpg'), join(outside, 'gone.jpg'));
    await wait('delete', 'gone.jpg');
    await settled();
    expect(await rowid(join(root, 'in.jpg'))).toBeDefined();
    expect(await rowid(join(root, 'gone.jpg'))).toBeUndefined();
    await stop();
  });

  it('leaves hidden names out; a rename to a hidden path takes the old row away', async () => {
    const { root, seen, settled, stop, wait } = await watched({ 'a.jpg': 'a', '.Trash-0': null });
    await writeFile(join(root, '.part.jpg'), 'p');
    await rename(join(root, '.part.jpg'), join(root, 'done.jpg'));
    const done = await wait('rename', 'done.jpg');
    expect(done.previousPath).toBe(join(root, '.part.jpg'));
    await rename(join(root, 'a.jpg'), join(root, '.Trash-0/a.jpg'));
    await wait('delete', 'a.jpg');
    await writeFile(join(root, '.Trash-0/b.jpg'), 'b');
    // A change after it: the watcher hands its events over in order.
    await writeFile(join(root, 'last.jpg'), 'l');
    await wait('add', 'last.jpg');
    await settled();
    expect(seen.filter((c) => c.item.path.includes('/.'))).toEqual([]);
    expect(await rowid(join(root, 'a.jpg'))).toBeUndefined();
    expect(await rowid(join(root, 'done.jpg'))).toBeDefined();
    await stop();
  });

  it('deletes a removed folder with everything below it', async () => {
    const { root, settled, stop, wait } = await watched({
      A: null,
      'A/B': null,
      'A/B/c.jpg': 'c',
    });
    await rm(join(root, 'A'), { recursive: true });
    const del = await wait('delete', 'A');
    expect(del.item.isFolder).toBe(false);
    await settled();
    expect(await rowid(join(root, 'A/B/c.jpg'))).toBeUndefined();
    await stop();
  });

  it('removes the old path of a rename whose new path moved on before its status was read', async () => {
    const { root, seen, settled, stop, wait } = await watched({
      'a.jpg': 'a',
      A: null,
      'A/p.jpg': 'p',
    });
    await rename(join(root, 'a.jpg'), join(root, 'b.jpg'));
    await rename(join(root, 'A'), join(root, 'B'));
    await new Promise((r) => setTimeout(r, 30));
    await rename(join(root, 'b.jpg'), join(root, 'c.jpg'));
    await rename(join(root, 'B'), join(root, 'C'));
    await wait('delete', 'a.jpg');
    await wait('delete', 'A');
    await wait('rename', 'c.jpg');
    await wait('rename', 'C');
    await settled();
    // The two renames are independent: their reads may finish in either order.
    const previous = seen.filter((c) => c.type === 'rename').map((c) => c.previousPath);
    expect(previous.sort()).toEqual([join(root, 'B'), join(root, 'b.jpg')].sort());
    expect(await rowid(join(root, 'a.jpg'))).toBeUndefined();
    expect(await rowid(join(root, 'A/p.jpg'))).toBeUndefined();
    await stop();
  });

  it('reads a link as a link: never an add, and a delete of any row at its path', async () => {
    const { root, seen, settled, stop, wait } = await watched({
      'a.jpg': 'a',
      Album: null,
      'last.jpg': 'l',
    });
    await symlink(join(root, 'a.jpg'), join(root, 'link.jpg'));
    await symlink(join(root, 'Album'), join(root, 'link-dir'));
    await wait('delete', 'link.jpg');
    await wait('delete', 'link-dir');
    // A change after them (a deletion, as every change here must be): events come in order.
    await rm(join(root, 'last.jpg'));
    await wait('delete', 'last.jpg');
    await settled();
    expect(seen.filter((c) => c.type !== 'delete')).toEqual([]);
    expect(await rowid(join(root, 'link.jpg'))).toBeUndefined();
    expect(await rowid(join(root, 'link-dir'))).toBeUndefined();
    await stop();
  });

  it('classifies a rename leaving the root, and a change that vanished before its read', async () => {
    const root = join(folder.root, 'Photos');
    const event = (kind: FsChangeEvent['kind'], paths: string[]): FsChangeEvent => ({
      watcherId: root,
      kind,
      paths,
    });
    expect(await classifyEvent(root, event('rename', [`${root}/a.jpg`, `${root}2/a.jpg`]))).toEqual(
      [
        {
          type: 'delete',
          item: { path: `${root}/a.jpg`, filename: 'a.jpg', isFolder: false, parentPath: root },
        },
      ],
    );
    expect(await classifyEvent(root, event('modify', [`${root}/vanished.jpg`]))).toEqual([]);
    expect(await classifyEvent(root, event('create', [`${root}/vanished.jpg`]))).toEqual([]);
    expect(await classifyEvent(root, event('rename', []))).toEqual([]);
  });

  it('ignores other roots, logs watch errors, and stops listening when stopped', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const a = await watched();
    const b = await watched();
    await writeFile(join(b.root, 'x.jpg'), 'x');
    await b.wait('add', 'x.jpg');
    // Every listener had the event at once: a's classification of it has ended too.
    await b.settled();
    expect(a.seen).toEqual([]);

    const moved = `${a.root}-moved`;
    await rename(a.root, moved);
    await until(() => (error.mock.calls.length > 0 ? true : undefined));
    expect(error.mock.calls[0]?.[0]).toBe(
      `[watcher] error for ${a.root}: Watched folder was moved: ${a.root}`,
    );
    await a.stop();

    await b.stop();
    // A new watcher of the same root has the same id: its events would reach a listener left.
    const again: ChangeEvent[] = [];
    const stopAgain = await startWatching(b.root, (_, changes) => again.push(...changes));
    await writeFile(join(b.root, 'after.jpg'), 'y');
    await until(() => again.find((c) => c.item.filename === 'after.jpg'));
    await b.settled();
    expect(b.seen.map((c) => c.item.filename)).toEqual(['x.jpg']);
    await stopAgain();
    error.mockRestore();
  });

  it('rejects a start that fails and subscribes nothing', async () => {
    const missing = join(folder.root, 'missing');
    const seen: ChangeEvent[] = [];
    const calls = trackCalls();
    await expect(startWatching(missing, (_, c) => seen.push(...c))).rejects.toBe(
      `Failed to watch ${missing}: No such file or directory`,
    );
    dispatchEvent('fs://change', { watcherId: missing, kind: 'remove', paths: [`${missing}/a`] });
    await calls.settled();
    expect(seen).toEqual([]);
  });
});
