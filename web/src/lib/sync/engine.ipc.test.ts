// The sync engine against a real library and real folders granted through the scripted picker,
// over korvo-ipc.
import { execFileSync } from 'node:child_process';
import { renameSync, rmSync } from 'node:fs';
import { mkdir, rename, rm, symlink, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { blobParam, float32ToBytes } from '$lib/bridge';
import { execute, query, queryOne } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { faceIdToRowid } from '$lib/faces/embedding';
import { korvoIpcAvailable, openGrantedFolder, type GrantedFolder } from '$lib/fs/testing';
import {
  cameraName,
  syncChanges,
  syncFolder,
  syncFolderDeep,
  type ChangeEvent,
  type SyncProgressSession,
} from './engine';
import { jpegWithExif, type ExifFields } from './exif-fixture';

const CANON: ExifFields = {
  make: 'Canon',
  model: 'Canon EOS R5',
  dateTimeOriginal: '2024:01:15 14:30:45',
  offsetTimeOriginal: '+09:00',
  width: 6000,
  height: 4000,
  latitude: 35.675,
  longitude: 139.75,
};
const NIKON: ExifFields = { make: 'NIKON CORPORATION', model: 'NIKON D850', width: 10, height: 20 };

interface Row {
  rowid: number;
  path: string;
  filename: string;
  isFolder: number;
  parentPath: string | null;
  mimeType: string | null;
  size: number | null;
  width: number | null;
  height: number | null;
  takenAt: string | null;
  takenAtOffset: number | null;
  modifiedAt: string | null;
  camera: string | null;
  latitude: number | null;
  longitude: number | null;
  createdAt: string;
  updatedAt: string;
}

const ROW_COLUMNS =
  'rowid, path, filename, is_folder, parent_path, mime_type, size, width, height, taken_at, ' +
  'taken_at_offset, modified_at, camera, latitude, longitude, created_at, updated_at';
const ROW_NAMES = [
  'rowid',
  'path',
  'filename',
  'isFolder',
  'parentPath',
  'mimeType',
  'size',
  'width',
  'height',
  'takenAt',
  'takenAtOffset',
  'modifiedAt',
  'camera',
  'latitude',
  'longitude',
  'createdAt',
  'updatedAt',
];

const row = (path: string) =>
  queryOne<Row>(`SELECT ${ROW_COLUMNS} FROM photos WHERE path = ?`, [path], ROW_NAMES);

/** Paths of the rows below a folder, relative to it. */
async function pathsUnder(folder: string): Promise<string[]> {
  const rows = await query<{ path: string }>(
    'SELECT path FROM photos WHERE substr(path, 1, length(?) + 1) = ? ORDER BY path',
    [folder, `${folder}/`],
    ['path'],
  );
  return rows.map((r) => r.path.slice(folder.length + 1));
}

/** Analysis results as the analysis writes them: photos_ai with tags, the vector, one face. */
async function analyse(path: string, tags: string[] = ['beach']): Promise<void> {
  const embedding = new Array(768).fill(0).map((_, i) => (i === 0 ? 1 : 0));
  await execute(
    'INSERT INTO photos_ai (path, embedding, phash, processed_at) VALUES (?, ?, ?, ?)',
    [path, blobParam(float32ToBytes(embedding)), blobParam([1, 2, 3, 4, 5]), 'now'],
  );
  await execute('UPDATE photos_ai SET tags = ? WHERE path = ?', [JSON.stringify(tags), path]);
  await execute(
    'INSERT INTO photo_embeddings (rowid, embedding) SELECT rowid, vec_f32(?) FROM photos WHERE path = ?',
    [JSON.stringify(embedding), path],
  );
  const id = `face-${path}`;
  await execute(
    'INSERT INTO faces (id, photo_path, bbox_x, bbox_y, bbox_w, bbox_h) VALUES (?, ?, 0, 0, 0.5, 0.5)',
    [id, path],
  );
  await execute('INSERT INTO face_embeddings (rowid, embedding) VALUES (?, vec_f32(?))', [
    faceIdToRowid(id),
    JSON.stringify(new Array(128).fill(0.1)),
  ]);
}

/** The analysis rows that belong to a path, as counts. */
async function analysisOf(path: string) {
  const one = async (sql: string) =>
    ((await queryOne<{ n: number }>(sql, [path], ['n'])) as { n: number }).n;
  return {
    ai: await one('SELECT count(*) FROM photos_ai WHERE path = ?'),
    faces: await one('SELECT count(*) FROM faces WHERE photo_path = ?'),
    vector: await one(
      'SELECT count(*) FROM photo_embeddings WHERE rowid = (SELECT rowid FROM photos WHERE path = ?)',
    ),
  };
}

async function vectorCounts() {
  const count = async (table: string) =>
    ((await queryOne<{ n: number }>(`SELECT count(*) FROM ${table}`, [], ['n'])) as { n: number })
      .n;
  return { photos: await count('photo_embeddings'), faces: await count('face_embeddings') };
}

/** The paths whose full-text entry matches a word. */
async function matching(word: string): Promise<string[]> {
  const rows = await query<{ path: string }>(
    'SELECT p.path FROM photos_fts f JOIN photos p ON p.rowid = f.rowid WHERE photos_fts MATCH ? ORDER BY p.path',
    [`"${word}"`],
    ['path'],
  );
  return rows.map((r) => r.path);
}

class RecordingSession implements SyncProgressSession {
  calls: string[] = [];
  total = 0;
  processed = 0;
  addTotal(n: number) {
    this.total += n;
    this.calls.push(`addTotal ${n}`);
  }
  increment() {
    this.processed++;
  }
  setDetail(text: string) {
    this.calls.push(`detail ${text}`);
  }
  finish() {
    this.calls.push('finish');
  }
}

describe.skipIf(!korvoIpcAvailable())('sync engine over korvo-ipc', () => {
  let folder: GrantedFolder;
  let root: string;
  let n = 0;
  let exifCalls: string[] = [];
  let commands: string[] = [];

  beforeAll(async () => {
    folder = await openGrantedFolder({ database: true });
    root = folder.root;
    // Counts the EXIF reads by wrapping the transport, which still runs every command.
    const inner = folder.ipc.transport;
    const { setTransport } = await import('$lib/bridge');
    setTransport((cmd, args) => {
      if (cmd === 'exif_extract') exifCalls.push(args.path as string);
      if (cmd === 'exif_extract_many') exifCalls.push(...(args.paths as string[]));
      commands.push(cmd);
      return inner(cmd, args);
    });
  });
  afterAll(() => folder?.close());
  afterEach(async () => {
    exifCalls = [];
    commands = [];
    vi.restoreAllMocks();
    for (const table of ['photos_ai', 'faces', 'photo_embeddings', 'face_embeddings'])
      await execute(`DELETE FROM ${table}`);
  });

  /** A new folder under the root with the given files (JPEG bytes for EXIF fields). */
  async function tree(files: Record<string, ExifFields | string | null>): Promise<string> {
    const dir = join(root, `case-${++n}`);
    await mkdir(dir);
    for (const [name, content] of Object.entries(files)) {
      const path = join(dir, name);
      if (content === null) await mkdir(path, { recursive: true });
      else {
        await mkdir(join(path, '..'), { recursive: true });
        await writeFile(path, typeof content === 'string' ? content : jpegWithExif(content));
      }
    }
    return dir;
  }

  describe('one folder', () => {
    it('adds everything on a first sync, with EXIF for images only and the camera rule', async () => {
      const dir = await tree({
        'a.jpg': CANON,
        'b.jpg': NIKON,
        'clip.mp4': CANON,
        'notes.txt': 'hi',
        '.hidden.jpg': CANON,
        Album: null,
        'Album/inner.jpg': CANON,
      });
      await symlink(join(dir, 'a.jpg'), join(dir, 'link.jpg'));
      const session = new RecordingSession();
      const seen: string[] = [];
      const result = await syncFolder(root, dir, (item) => seen.push(item.filename), session);
      expect(result.ok).toBe(true);
      const items = result.value as Item[];
      expect(items[0]?.filename).toBe('Album');
      expect(items.map((i) => i.filename).sort()).toEqual(
        ['Album', 'a.jpg', 'b.jpg', 'clip.mp4', 'notes.txt'].sort(),
      );
      expect(seen.sort()).toEqual(items.map((i) => i.filename).sort());
      expect(session).toMatchObject({ total: 5, processed: 5, calls: ['addTotal 5', 'finish'] });
      expect(exifCalls.sort()).toEqual([join(dir, 'a.jpg'), join(dir, 'b.jpg')]);

      expect(await row(join(dir, 'a.jpg'))).toMatchObject({
        isFolder: 0,
        parentPath: dir,
        mimeType: 'image/jpeg',
        width: 6000,
        height: 4000,
        takenAt: '2024-01-15T14:30:45',
        takenAtOffset: 540,
        camera: 'Canon EOS R5',
        latitude: 35.675,
        longitude: 139.75,
      });
      expect((await row(join(dir, 'b.jpg')))?.camera).toBe('NIKON CORPORATION NIKON D850');
      expect(await row(join(dir, 'clip.mp4'))).toMatchObject({
        mimeType: 'video/mp4',
        width: null,
        camera: null,
      });
      expect(await row(join(dir, 'Album'))).toMatchObject({
        isFolder: 1,
        parentPath: dir,
        modifiedAt: null,
        size: null,
      });
      expect(await row(join(dir, 'link.jpg'))).toBeUndefined();
      expect(await row(join(dir, '.hidden.jpg'))).toBeUndefined();
      expect(await row(join(dir, 'Album/inner.jpg'))).toBeUndefined();
    });

    it('re-syncs without EXIF reads, and reads a file again once its size or time moved', async () => {
      const dir = await tree({ 'a.jpg': CANON, 'b.jpg': CANON, Sub: null });
      await syncFolder(root, dir);
      const before = (await row(join(dir, 'a.jpg'))) as Row;
      const folderBefore = (await row(join(dir, 'Sub'))) as Row;
      await analyse(before.path);
      exifCalls = [];
      await syncFolder(root, dir);
      expect(exifCalls).toEqual([]);
      await new Promise((r) => setTimeout(r, 5));
      // New content with other EXIF, once larger and once at the same size: both are read again.
      await writeFile(join(dir, 'a.jpg'), jpegWithExif({ ...NIKON, padding: 500 }));
      const sameSize = jpegWithExif({ ...CANON, dateTimeOriginal: '2025:06:30 08:00:00' });
      await writeFile(join(dir, 'b.jpg'), sameSize);
      const session = new RecordingSession();
      const result = await syncFolder(root, dir, undefined, session);
      expect(result.value?.map((i) => i.filename)).toEqual(['Sub', 'a.jpg', 'b.jpg']);
      expect(exifCalls.sort()).toEqual([join(dir, 'a.jpg'), join(dir, 'b.jpg')]);
      expect(session.calls).toEqual(['finish']);
      const after = (await row(join(dir, 'a.jpg'))) as Row;
      expect(after).toMatchObject({
        rowid: before.rowid,
        createdAt: before.createdAt,
        camera: 'NIKON CORPORATION NIKON D850',
        width: 10,
        takenAt: null,
      });
      expect(after.size).toBeGreaterThan(before.size as number);
      expect(after.updatedAt > before.updatedAt).toBe(true);
      expect(await analysisOf(before.path)).toEqual({ ai: 0, faces: 0, vector: 0 });
      expect(await row(join(dir, 'b.jpg'))).toMatchObject({
        size: sameSize.length,
        takenAt: '2025-06-30T08:00:00',
      });
      expect(await row(join(dir, 'Sub'))).toMatchObject({
        rowid: folderBefore.rowid,
        createdAt: folderBefore.createdAt,
      });
    });

    it('deletes what vanished with its descendants, analysis and vectors, sparing look-alikes', async () => {
      const dir = await tree({
        a_b: null,
        'a_b/x.jpg': CANON,
        'a_b/deep/y.jpg': CANON,
        aXb: null,
        'aXb/x.jpg': CANON,
        A_B: null,
        'A_B/x.jpg': CANON,
        'gone.jpg': CANON,
      });
      await syncFolderDeep(root, dir);
      for (const p of ['a_b/x.jpg', 'a_b/deep/y.jpg', 'aXb/x.jpg', 'A_B/x.jpg', 'gone.jpg'])
        await analyse(join(dir, p));
      expect(await vectorCounts()).toMatchObject({ photos: 5, faces: 5 });

      await rm(join(dir, 'a_b'), { recursive: true });
      await rm(join(dir, 'gone.jpg'));
      await syncFolder(root, dir);
      expect(await pathsUnder(dir)).toEqual(['A_B', 'A_B/x.jpg', 'aXb', 'aXb/x.jpg']);
      expect(await vectorCounts()).toEqual({ photos: 2, faces: 2 });
      expect(await analysisOf(join(dir, 'aXb/x.jpg'))).toEqual({ ai: 1, faces: 1, vector: 1 });
      expect(await query('SELECT path FROM photos_ai ORDER BY path', [], ['path'])).toEqual([
        { path: join(dir, 'A_B/x.jpg') },
        { path: join(dir, 'aXb/x.jpg') },
      ]);
      expect(await matching('gone')).toEqual([]);
    });

    it('writes only the first 10 000 entries and leaves the row of the next one alone', async () => {
      const dir = join(root, `case-${++n}`);
      await mkdir(dir);
      const names = Array.from({ length: 10001 }, (_, i) => `f${String(i).padStart(5, '0')}.txt`);
      await Promise.all(names.map((name) => writeFile(join(dir, name), '')));
      const last = join(dir, names[10000] as string);
      await execute(
        "INSERT INTO photos (path, filename, is_folder, parent_path, size, created_at, updated_at) VALUES (?, ?, 0, ?, 99, 'c', 'u')",
        [last, names[10000] as string, dir],
      );
      const session = new RecordingSession();
      const result = await syncFolder(root, dir, undefined, session);
      expect(result.value).toHaveLength(10000);
      expect(session.total).toBe(10000);
      expect(await row(last)).toMatchObject({ size: 99, updatedAt: 'u' });
      expect(await row(join(dir, names[9999] as string))).toMatchObject({ size: 0 });
      await execute('DELETE FROM photos WHERE parent_path = ?', [dir]);
    }, 60_000);

    it('fails with a scan error and writes nothing when the folder cannot be listed', async () => {
      const missing = join(root, 'missing');
      const session = new RecordingSession();
      const result = await syncFolder(root, missing, undefined, session);
      expect(result).toEqual({
        ok: false,
        error: {
          type: 'sync/scan_error',
          message: `Failed to scan ${missing}: failed to read directory ${missing}: No such file or directory`,
        },
      });
      expect(session.calls).toEqual(['finish']);
      expect(await syncFolderDeep(root, missing)).toEqual(result);
    });

    it('indexes a folder deeper than the kernel names in one call, EXIF included', async () => {
      const dir = await tree({ 'photo.jpg': CANON });
      const name = 'n'.repeat(250);
      const chain = Array.from({ length: 17 }, () => name);
      const deepest = join(dir, ...chain);
      try {
        // Made one folder at a time from the one above, as no single call can name the deepest.
        execFileSync('python3', [
          '-c',
          "import os, sys\nos.chdir(sys.argv[1])\nphoto = open('photo.jpg', 'rb').read()\nos.unlink('photo.jpg')\n" +
            "for _ in range(17):\n  os.mkdir(sys.argv[2]); os.chdir(sys.argv[2])\nopen('photo.jpg', 'wb').write(photo)",
          dir,
          name,
        ]);
        await syncFolderDeep(root, dir);
        expect(await row(join(deepest, 'photo.jpg'))).toMatchObject({
          parentPath: deepest,
          camera: 'Canon EOS R5',
          width: 6000,
        });
      } finally {
        execFileSync('rm', ['-rf', join(dir, name)]);
      }
    });

    it('writes a file gone before its EXIF read without a status, and reads it once back', async () => {
      const dir = await tree({ First: null, 'soon-gone.jpg': CANON });
      const path = join(dir, 'soon-gone.jpg');
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      // Folders are written before files: move the file away once the folder row is there.
      const result = await syncFolder(root, dir, (item) => {
        if (item.isFolder) renameSync(path, join(root, 'away.jpg'));
      });
      expect(result.ok).toBe(true);
      expect(warn).toHaveBeenCalledWith(
        expect.stringMatching(
          /^\[sync\] EXIF extraction failed for soon-gone\.jpg: Failed to open file: /,
        ),
      );
      expect(await row(path)).toMatchObject({ size: null, modifiedAt: '', camera: null });
      // Back with the size and time the listing saw: what it holds is read at last.
      renameSync(join(root, 'away.jpg'), path);
      await syncFolder(root, dir);
      expect(await row(path)).toMatchObject({
        size: jpegWithExif(CANON).length,
        camera: 'Canon EOS R5',
        width: 6000,
      });
    });
    it('gives each of many new photos its own EXIF and tells of each once, in a few calls', async () => {
      // Photos numbered by their width, other files among them: a read that lands on the wrong
      // file shows as a wrong width.
      const names: Record<string, ExifFields | string> = {};
      for (let i = 0; i < 230; i++) {
        names[`p${String(i).padStart(3, '0')}.jpg`] = { ...NIKON, width: i + 1 };
        if (i % 7 === 0) names[`p${String(i).padStart(3, '0')}.txt`] = 'not a photo';
      }
      const count = Object.keys(names).length;
      const cases = [
        [
          'a folder sync',
          (dir: string, onItem: (item: Item) => void) => syncFolder(root, dir, onItem),
        ],
        // The second folder of a walk is read while the first is written.
        [
          'a deep walk',
          (dir: string, onItem: (item: Item) => void) =>
            syncFolderDeep(root, join(dir, '..'), onItem),
        ],
      ] as const;
      for (const [name, sync] of cases) {
        const parent = await tree({ First: null, 'First/one.jpg': CANON, Second: null });
        const dir = join(parent, 'Second');
        for (const [file, content] of Object.entries(names))
          await writeFile(
            join(dir, file),
            typeof content === 'string' ? content : jpegWithExif(content),
          );
        const seen: string[] = [];
        commands = [];
        const result = await sync(dir, (item) => {
          if (item.parentPath === dir) seen.push(item.filename);
        });
        expect(result.ok, name).toBe(true);
        expect(seen.sort(), name).toEqual(Object.keys(names).sort());
        const rows = await query<{ filename: string; width: number | null }>(
          'SELECT filename, width FROM photos WHERE parent_path = ?',
          [dir],
          ['filename', 'width'],
        );
        expect(rows, name).toHaveLength(count);
        for (const r of rows) {
          const n = Number(r.filename.slice(1, 4));
          expect(r.width, `${name}: ${r.filename}`).toBe(
            r.filename.endsWith('.jpg') ? n + 1 : null,
          );
        }
        expect(commands.filter((c) => c === 'exif_extract_many').length, name).toBeLessThan(8);
        expect(commands, name).not.toContain('exif_extract');
      }
    });

    it('reads each photo alone when the call for several fails, and writes the same rows', async () => {
      const dir = await tree({ 'a.jpg': CANON, 'b.jpg': NIKON, 'c.txt': 'c' });
      const { setTransport } = await import('$lib/bridge');
      const inner = setTransport((cmd, args) =>
        cmd === 'exif_extract_many' ? Promise.reject('refused') : inner(cmd, args),
      );
      const warn = vi.spyOn(console, 'warn');
      try {
        expect((await syncFolder(root, dir)).ok).toBe(true);
      } finally {
        setTransport(inner);
      }
      expect(exifCalls.sort()).toEqual([join(dir, 'a.jpg'), join(dir, 'b.jpg')]);
      expect(warn).not.toHaveBeenCalled();
      expect((await row(join(dir, 'a.jpg')))?.camera).toBe('Canon EOS R5');
      expect((await row(join(dir, 'b.jpg')))?.width).toBe(10);
      expect((await row(join(dir, 'c.txt')))?.width).toBeNull();
    });
  });

  describe('cost', () => {
    const count = (cmd: string) => commands.filter((c) => c === cmd).length;

    it('syncs a folder once when two syncs of it start together', async () => {
      const dir = await tree({ 'a.jpg': CANON, 'b.jpg': NIKON, Sub: null, 'c.txt': 'c' });
      const seen: string[][] = [[], []];
      const [first, second] = await Promise.all([
        syncFolder(root, dir, (item) => seen[0]?.push(item.filename)),
        syncFolder(root, dir, (item) => seen[1]?.push(item.filename)),
      ]);
      expect(exifCalls.sort()).toEqual([join(dir, 'a.jpg'), join(dir, 'b.jpg')]);
      expect(seen[0]?.sort()).toEqual(['Sub', 'a.jpg', 'b.jpg', 'c.txt']);
      // The second found everything known, as a sync after the first would.
      expect(seen[1]).toEqual([]);
      expect(second.value?.map((i) => i.filename)).toEqual(['Sub', 'a.jpg', 'b.jpg', 'c.txt']);
      expect(first.value).toHaveLength(4);
    });

    it('re-syncs an unchanged folder with one listing, one read and one write', async () => {
      const names = Array.from({ length: 120 }, (_, i) => `p${i}.jpg`);
      const dir = await tree({
        ...Object.fromEntries(names.map((name) => [name, CANON])),
        Sub: null,
      });
      await syncFolder(root, dir);
      // More than one statement's worth of rows, and written a few to a statement.
      expect(count('db_execute')).toBeLessThan(names.length / 2);
      const before = await query<Row>(
        `SELECT ${ROW_COLUMNS} FROM photos WHERE parent_path = ? ORDER BY path`,
        [dir],
        ROW_NAMES,
      );
      expect(before).toHaveLength(121);
      await new Promise((r) => setTimeout(r, 5));
      commands = [];
      const result = await syncFolder(root, dir);
      expect(result.value).toHaveLength(121);
      expect(commands.sort()).toEqual(['db_execute', 'db_select', 'plugin:fs|read_dir']);
      const after = await query<Row>(
        `SELECT ${ROW_COLUMNS} FROM photos WHERE parent_path = ? ORDER BY path`,
        [dir],
        ROW_NAMES,
      );
      // The rows end as the metadata upserts left them: only the visit time moved.
      expect(after.map((r) => ({ ...r, updatedAt: '' }))).toEqual(
        before.map((r) => ({ ...r, updatedAt: '' })),
      );
      for (const [i, r] of after.entries())
        expect(r.updatedAt > (before[i] as Row).updatedAt).toBe(true);
    });

    it('writes every good row of a batch whose statement fails, then rejects', async () => {
      const dir = await tree({ 'a.jpg': CANON, 'bad.jpg': CANON, 'c.txt': 'c', 'd.txt': 'd' });
      await execute(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON photos WHEN new.filename = 'bad.jpg' " +
          "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      );
      try {
        const seen: string[] = [];
        const session = new RecordingSession();
        await expect(
          syncFolder(root, dir, (item) => seen.push(item.filename), session),
        ).rejects.toMatch(/refused/);
        expect(seen.sort()).toEqual(['a.jpg', 'c.txt', 'd.txt']);
        expect(session).toMatchObject({ total: 4, processed: 3 });
        expect(session.calls.at(-1)).toBe('finish');
        expect(await pathsUnder(dir)).toEqual(['a.jpg', 'c.txt', 'd.txt']);
        expect((await row(join(dir, 'a.jpg')))?.camera).toBe('Canon EOS R5');
      } finally {
        await execute('DROP TRIGGER refuse_bad');
      }
    });
  });

  describe('a whole tree', () => {
    it('walks breadth first, skips a folder that cannot be listed, and finishes once', async () => {
      const dir = await tree({
        'top.jpg': CANON,
        B: null,
        'B/b.jpg': CANON,
        'B/Deep/d.txt': 'd',
        A: null,
        'A/a.txt': 'a',
        Vanishing: null,
        'Vanishing/v.txt': 'v',
      });
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      const session = new RecordingSession();
      const result = await syncFolderDeep(
        root,
        dir,
        (item) => {
          if (item.filename === 'Vanishing') rmSync(item.path, { recursive: true });
        },
        session,
      );
      expect(result.ok).toBe(true);
      expect(result.value?.map((i) => i.path.slice(dir.length + 1))).toEqual([
        'A',
        'B',
        'Vanishing',
        'top.jpg',
        'A/a.txt',
        'B/Deep',
        'B/b.jpg',
        'B/Deep/d.txt',
      ]);
      expect(session.calls).toEqual([
        'addTotal 4',
        'detail A',
        'addTotal 1',
        'detail B',
        'addTotal 2',
        'detail Vanishing',
        'detail Deep',
        'addTotal 1',
        'finish',
      ]);
      expect(warn).toHaveBeenCalledWith(
        expect.stringMatching(/^\[sync\] skipping inaccessible folder Vanishing: Failed to scan /),
      );
      expect(await row(join(dir, 'B/Deep/d.txt'))).toMatchObject({
        parentPath: join(dir, 'B/Deep'),
      });
    });

    it('reads a folder again when another sync wrote it while the walk read it ahead', async () => {
      const dir = await tree({
        A: null,
        'A/a.jpg': CANON,
        B: null,
        'B/old.jpg': CANON,
        'B/kept.jpg': NIKON,
      });
      // A's photos wait until B, read ahead, has been changed on disk and synced by another call.
      let releaseA = () => {};
      const aWaits = new Promise<void>((resolve) => (releaseA = resolve));
      let bWasRead = () => {};
      const bRead = new Promise<void>((resolve) => (bWasRead = resolve));
      const under = (paths: string[], folder: string) =>
        paths.some((p) => p.startsWith(join(dir, folder, '/')));
      const { setTransport } = await import('$lib/bridge');
      const inner = setTransport(async (cmd, args) => {
        const reply = await inner(cmd, args);
        const paths = cmd === 'exif_extract_many' ? (args.paths as string[]) : [];
        if (under(paths, 'A')) await aWaits;
        if (under(paths, 'B')) bWasRead();
        return reply;
      });
      const seen: string[] = [];
      try {
        const walk = syncFolderDeep(root, dir, (item) =>
          seen.push(item.path.slice(dir.length + 1)),
        );
        await bRead;
        rmSync(join(dir, 'B/old.jpg'));
        await writeFile(join(dir, 'B/new.jpg'), jpegWithExif(CANON));
        expect(
          (await syncFolder(root, join(dir, 'B'), (item) => seen.push(`other ${item.filename}`)))
            .ok,
        ).toBe(true);
        releaseA();
        expect((await walk).ok).toBe(true);
      } finally {
        releaseA();
        setTransport(inner);
      }
      expect(await pathsUnder(dir)).toEqual(['A', 'A/a.jpg', 'B', 'B/kept.jpg', 'B/new.jpg']);
      // What the other sync wrote, the walk found known.
      expect(seen.sort()).toEqual(['A', 'A/a.jpg', 'B', 'other kept.jpg', 'other new.jpg']);
    });
  });

  describe('changes', () => {
    const fileItem = (path: string, extra: Partial<Item> = {}): Item => ({
      path,
      filename: path.slice(path.lastIndexOf('/') + 1),
      isFolder: false,
      parentPath: path.slice(0, path.lastIndexOf('/')),
      mimeType: path.endsWith('.jpg') ? 'image/jpeg' : 'text/plain',
      ...extra,
    });
    const folderItem = (path: string): Item => ({
      ...fileItem(path),
      isFolder: true,
      mimeType: undefined,
    });

    it('reads a file again on an update that moved its size or time, not on one its row says', async () => {
      const dir = await tree({ 'a.jpg': CANON, 'b.jpg': CANON, 'c.jpg': CANON });
      await syncFolder(root, dir);
      const [a, b, c] = (await Promise.all(
        ['a.jpg', 'b.jpg', 'c.jpg'].map((name) => row(join(dir, name))),
      )) as Row[];
      for (const r of [a, b, c]) await analyse(r!.path);
      // The same size, a new capture date: only the time says the content changed.
      await writeFile(a!.path, jpegWithExif({ ...CANON, dateTimeOriginal: '2025:06:30 08:00:00' }));
      await writeFile(b!.path, jpegWithExif({ ...NIKON, padding: 10 }));
      exifCalls = [];
      const result = await syncChanges([
        {
          type: 'update',
          item: fileItem(a!.path, { size: a!.size!, modifiedAt: '2030-01-01T00:00:00.000Z' }),
        },
        { type: 'update', item: fileItem(b!.path, { size: b!.size! + 999, modifiedAt: 'later' }) },
        {
          type: 'update',
          item: fileItem(c!.path, { size: c!.size!, modifiedAt: c!.modifiedAt! }),
        },
      ]);
      expect(result).toEqual({ ok: true, value: [] });
      expect(exifCalls.sort()).toEqual([a!.path, b!.path]);
      expect(await row(a!.path)).toMatchObject({
        rowid: a!.rowid,
        modifiedAt: '2030-01-01T00:00:00.000Z',
        takenAt: '2025-06-30T08:00:00',
      });
      expect(await row(b!.path)).toMatchObject({
        rowid: b!.rowid,
        createdAt: b!.createdAt,
        size: b!.size! + 999,
        camera: 'NIKON CORPORATION NIKON D850',
        width: 10,
        takenAt: null,
        latitude: null,
      });
      expect(await row(c!.path)).toEqual(c);
      expect(await analysisOf(a!.path)).toEqual({ ai: 0, faces: 0, vector: 0 });
      expect(await analysisOf(b!.path)).toEqual({ ai: 0, faces: 0, vector: 0 });
      expect(await analysisOf(c!.path)).toEqual({ ai: 1, faces: 1, vector: 1 });
    });

    it('renames a folder deep, keeping analysis and full-text rows', async () => {
      const dir = await tree({ Trip: null, 'Trip/x.jpg': CANON, 'Trip/Day1/sunrise.jpg': CANON });
      await syncFolderDeep(root, dir);
      const deep = join(dir, 'Trip/Day1/sunrise.jpg');
      const before = (await row(deep)) as Row;
      await analyse(deep, ['mountain']);
      const result = await syncChanges([
        { type: 'rename', item: folderItem(join(dir, 'Holiday')), previousPath: join(dir, 'Trip') },
      ]);
      expect(result.value).toEqual([
        { oldPath: join(dir, 'Trip'), newPath: join(dir, 'Holiday'), isFolder: true },
      ]);
      expect(await pathsUnder(dir)).toEqual([
        'Holiday',
        'Holiday/Day1',
        'Holiday/Day1/sunrise.jpg',
        'Holiday/x.jpg',
      ]);
      const moved = join(dir, 'Holiday/Day1/sunrise.jpg');
      expect(await row(moved)).toMatchObject({
        rowid: before.rowid,
        parentPath: join(dir, 'Holiday/Day1'),
        camera: 'Canon EOS R5',
      });
      expect(await row(join(dir, 'Holiday/Day1'))).toMatchObject({
        parentPath: join(dir, 'Holiday'),
      });
      expect(await row(join(dir, 'Holiday'))).toMatchObject({
        filename: 'Holiday',
        parentPath: dir,
      });
      expect(await analysisOf(moved)).toEqual({ ai: 1, faces: 1, vector: 1 });
      expect(await matching('mountain')).toEqual([moved]);
      expect(await matching('sunrise')).toEqual([moved]);
    });

    it('moves the rows below a folder whose own row is missing', async () => {
      const dir = await tree({ Old: null, 'Old/o.txt': 'o', 'Old/Sub/s.txt': 's' });
      await syncFolderDeep(root, dir);
      await execute('DELETE FROM photos WHERE path = ?', [join(dir, 'Old')]);
      await syncChanges([
        { type: 'rename', item: folderItem(join(dir, 'New')), previousPath: join(dir, 'Old') },
      ]);
      expect(await pathsUnder(dir)).toEqual(['New', 'New/Sub', 'New/Sub/s.txt', 'New/o.txt']);
    });

    it('moves a file to another folder with its analysis, and replaces a row at the new path', async () => {
      const dir = await tree({
        A: null,
        'A/p.jpg': CANON,
        B: null,
        'B/q.jpg': NIKON,
        'B/p.jpg': NIKON,
      });
      await syncFolderDeep(root, dir);
      const p = (await row(join(dir, 'A/p.jpg'))) as Row;
      await analyse(p.path);
      await analyse(join(dir, 'B/p.jpg'));
      const result = await syncChanges([
        {
          type: 'rename',
          item: fileItem(join(dir, 'B/p.jpg'), { size: p.size! }),
          previousPath: p.path,
        },
      ]);
      expect(result.ok).toBe(true);
      expect(await row(join(dir, 'B/p.jpg'))).toMatchObject({
        rowid: p.rowid,
        parentPath: join(dir, 'B'),
        camera: 'Canon EOS R5',
      });
      expect(await row(p.path)).toBeUndefined();
      expect(await analysisOf(join(dir, 'B/p.jpg'))).toEqual({ ai: 1, faces: 1, vector: 1 });
      expect(await vectorCounts()).toMatchObject({ photos: 1, faces: 1 });
    });

    it('rewrites a renamed file whose size or type differs from its row, keeping the row id', async () => {
      const dir = await tree({ 'dl.part': '' });
      await syncFolder(root, dir);
      const part = (await row(join(dir, 'dl.part'))) as Row;
      await rm(join(dir, 'dl.part'));
      await writeFile(join(dir, 'photo.jpg'), jpegWithExif(CANON));
      exifCalls = [];
      await syncChanges([
        {
          type: 'rename',
          item: fileItem(join(dir, 'photo.jpg'), { size: 1234 }),
          previousPath: part.path,
        },
      ]);
      expect(exifCalls).toEqual([join(dir, 'photo.jpg')]);
      expect(await row(join(dir, 'photo.jpg'))).toMatchObject({
        rowid: part.rowid,
        mimeType: 'image/jpeg',
        size: 1234,
        camera: 'Canon EOS R5',
      });
    });

    it('treats a rename from an unknown path as an add, unless the new path has a row', async () => {
      const dir = await tree({ 'seen.jpg': CANON, 'fresh.jpg': CANON });
      await syncFolder(root, dir);
      await execute('DELETE FROM photos WHERE path = ?', [join(dir, 'fresh.jpg')]);
      const seen = (await row(join(dir, 'seen.jpg'))) as Row;
      exifCalls = [];
      const result = await syncChanges([
        {
          type: 'rename',
          item: fileItem(join(dir, 'fresh.jpg'), { size: 1 }),
          previousPath: join(dir, 'x.jpg'),
        },
        {
          type: 'rename',
          item: fileItem(join(dir, 'seen.jpg'), {
            size: seen.size!,
            modifiedAt: seen.modifiedAt!,
          }),
          previousPath: join(dir, 'y.jpg'),
        },
        { type: 'rename', item: fileItem(join(dir, 'skipped.jpg')) },
      ]);
      expect(result.value?.map((r) => r.newPath)).toEqual([
        join(dir, 'fresh.jpg'),
        join(dir, 'seen.jpg'),
      ]);
      expect(exifCalls).toEqual([join(dir, 'fresh.jpg')]);
      expect(await row(join(dir, 'fresh.jpg'))).toMatchObject({ size: 1, camera: 'Canon EOS R5' });
      expect(await row(join(dir, 'seen.jpg'))).toEqual(seen);
      expect(await row(join(dir, 'skipped.jpg'))).toBeUndefined();
    });

    it('reads a file renamed over a row again when its content differs, dropping its analysis', async () => {
      const dir = await tree({ 'p.jpg': CANON, 'q.jpg': CANON, 'dl.part': 'partial' });
      await syncFolder(root, dir);
      const p = (await row(join(dir, 'p.jpg'))) as Row;
      await analyse(p.path, ['lake']);
      await analyse(join(dir, 'q.jpg'), ['hill']);
      await writeFile(p.path, jpegWithExif({ ...NIKON, padding: 40 }));
      await writeFile(join(dir, 'q.jpg'), jpegWithExif({ ...NIKON, padding: 80 }));
      const size = jpegWithExif({ ...NIKON, padding: 40 }).length;
      exifCalls = [];
      await syncChanges([
        // Saved through a temporary file that never had a row.
        {
          type: 'rename',
          item: fileItem(p.path, { size, modifiedAt: '2031-01-01T00:00:00.000Z' }),
          previousPath: join(dir, '.p.jpg.swp'),
        },
        // A row renamed over another: the moved row is read again, since its file changed too.
        {
          type: 'rename',
          item: fileItem(join(dir, 'q.jpg'), { size: size + 40, modifiedAt: 'now' }),
          previousPath: join(dir, 'dl.part'),
        },
      ]);
      expect(exifCalls.sort()).toEqual([p.path, join(dir, 'q.jpg')]);
      expect(await row(p.path)).toMatchObject({
        rowid: p.rowid,
        size,
        modifiedAt: '2031-01-01T00:00:00.000Z',
        camera: 'NIKON CORPORATION NIKON D850',
        takenAt: null,
      });
      expect(await analysisOf(p.path)).toEqual({ ai: 0, faces: 0, vector: 0 });
      expect(await analysisOf(join(dir, 'q.jpg'))).toEqual({ ai: 0, faces: 0, vector: 0 });
      expect(await vectorCounts()).toEqual({ photos: 0, faces: 0 });
      expect(await matching('lake')).toEqual([]);
      expect(await matching('hill')).toEqual([]);
    });

    it.each([
      ['with its own row', []],
      ['without its own row', ['Old']],
    ])(
      'renames a folder %s onto a place a sync already filled, leaving nothing behind',
      async (_, missing) => {
        const dir = await tree({ 'Old/a.jpg': CANON, 'Old/b.jpg': CANON, 'New/a.jpg': CANON });
        await syncFolderDeep(root, dir);
        await analyse(join(dir, 'Old/b.jpg'));
        // The disk as it is now: the folder moved, and a sync of its new place got there first.
        await rm(join(dir, 'New'), { recursive: true });
        await rename(join(dir, 'Old'), join(dir, 'New'));
        for (const name of ['New', ...missing])
          await execute('DELETE FROM photos WHERE path = ?', [join(dir, name)]);
        const result = await syncChanges([
          { type: 'rename', item: folderItem(join(dir, 'New')), previousPath: join(dir, 'Old') },
        ]);
        expect(result.ok).toBe(true);
        expect(await pathsUnder(dir)).toEqual(['New', 'New/a.jpg', 'New/b.jpg']);
        expect(await analysisOf(join(dir, 'New/b.jpg'))).toEqual({ ai: 1, faces: 1, vector: 1 });
        expect(await vectorCounts()).toEqual({ photos: 1, faces: 1 });
      },
    );

    it('syncs deep a folder that arrives through a rename from a name without a row', async () => {
      const dir = await tree({ 'Album/a.jpg': CANON, 'Album/Day/b.txt': 'b' });
      const session = new RecordingSession();
      await syncFolder(root, dir, undefined, session);
      await execute('DELETE FROM photos WHERE parent_path = ?', [dir]);
      await syncChanges([
        {
          type: 'rename',
          item: folderItem(join(dir, 'Album')),
          previousPath: join(dir, '.unzip-tmp'),
        },
      ]);
      expect(await pathsUnder(dir)).toEqual([
        'Album',
        'Album/Day',
        'Album/Day/b.txt',
        'Album/a.jpg',
      ]);
      expect((await row(join(dir, 'Album/a.jpg')))?.camera).toBe('Canon EOS R5');
    });

    it('lets only the last change per path count within one batch', async () => {
      const dir = await tree({ Box: null, Crate: null });
      await syncFolder(root, dir);
      exifCalls = [];
      const changes: ChangeEvent[] = [
        // A file that lived a moment.
        { type: 'add', item: fileItem(join(dir, 'blink.jpg'), { size: 3 }) },
        { type: 'delete', item: fileItem(join(dir, 'blink.jpg')) },
        // A download renamed from its partial name.
        { type: 'add', item: fileItem(join(dir, 'dl.part'), { size: 3 }) },
        {
          type: 'rename',
          item: fileItem(join(dir, 'dl.jpg'), { size: 3 }),
          previousPath: join(dir, 'dl.part'),
        },
        // A file written into a folder that then went away.
        { type: 'add', item: fileItem(join(dir, 'Box/in.txt'), { size: 1 }) },
        { type: 'delete', item: folderItem(join(dir, 'Box')) },
        // A file written into a folder that was then renamed.
        { type: 'add', item: fileItem(join(dir, 'Crate/in.txt'), { size: 1 }) },
        {
          type: 'rename',
          item: folderItem(join(dir, 'Bin')),
          previousPath: join(dir, 'Crate'),
        },
        // Two adds of one path: the later item wins.
        { type: 'add', item: fileItem(join(dir, 'twice.txt'), { size: 1 }) },
        { type: 'add', item: fileItem(join(dir, 'twice.txt'), { size: 2 }) },
      ];
      const log = vi.spyOn(console, 'log').mockImplementation(() => {});
      // dl.jpg exists only in the batch: its EXIF read fails, and that is logged.
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      await syncChanges(changes);
      expect(await pathsUnder(dir)).toEqual(['Bin', 'dl.jpg', 'twice.txt']);
      expect((await row(join(dir, 'twice.txt')))?.size).toBe(2);
      expect(log).toHaveBeenLastCalledWith(
        expect.stringMatching(/^\[sync\] wrote 2 changes \(\d+\/s\)$/),
      );
    });

    it('applies many deletes, updates and adds a batch at a time, losing no good row to a bad one', async () => {
      const names = Array.from({ length: 60 }, (_, i) => `f${String(i).padStart(2, '0')}.txt`);
      const dir = await tree({
        Old: null,
        'Old/in.txt': 'o',
        ...Object.fromEntries(names.map((name) => [name, 'x'])),
      });
      await syncFolderDeep(root, dir);
      await execute(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON photos WHEN new.filename = 'bad.txt' " +
          "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      );
      vi.spyOn(console, 'log').mockImplementation(() => {});
      try {
        const changes: ChangeEvent[] = [
          // A folder deleted, then a file below it updated: it is written again in full.
          { type: 'delete', item: folderItem(join(dir, 'Old')) },
          { type: 'update', item: fileItem(join(dir, 'Old/in.txt'), { size: 9 }) },
          // Same sizes: only their times change.
          ...names.slice(0, 55).map((name): ChangeEvent => ({
            type: 'update',
            item: fileItem(join(dir, name), { size: 1, modifiedAt: `t-${name}` }),
          })),
          ...names
            .slice(55)
            .map((name): ChangeEvent => ({ type: 'delete', item: fileItem(join(dir, name)) })),
          ...Array.from({ length: 60 }, (_, i): ChangeEvent => ({
            type: 'add',
            item: fileItem(join(dir, i === 30 ? 'bad.txt' : `new${i}.txt`), { size: i }),
          })),
        ];
        await expect(syncChanges(changes)).rejects.toMatch(/refused/);
        const paths = await pathsUnder(dir);
        expect(paths).toEqual(
          [
            'Old/in.txt',
            ...names.slice(0, 55),
            ...Array.from({ length: 60 }, (_, i) => `new${i}.txt`).filter((p) => p !== 'new30.txt'),
          ].sort(),
        );
        expect(await row(join(dir, 'Old/in.txt'))).toMatchObject({ size: 9 });
        expect(await row(join(dir, 'f07.txt'))).toMatchObject({ size: 1, modifiedAt: 't-f07.txt' });
        expect(await row(join(dir, 'new59.txt'))).toMatchObject({ size: 59 });
      } finally {
        await execute('DROP TRIGGER refuse_bad');
      }
    });

    it('rejects when a statement fails, keeping what ran before', async () => {
      const dir = await tree({ 'k.txt': 'k' });
      await syncFolder(root, dir);
      await expect(
        syncChanges([
          { type: 'delete', item: fileItem(join(dir, 'k.txt')) },
          {
            type: 'add',
            item: { ...fileItem(join(dir, 'bad.txt')), filename: null as unknown as string },
          },
        ]),
      ).rejects.toMatch(/NOT NULL constraint failed: photos\.filename/);
      expect(await row(join(dir, 'k.txt'))).toBeUndefined();
    });
  });

  it.each([
    ['Canon', 'Canon EOS R5', 'Canon EOS R5'],
    ['NIKON CORPORATION', 'NIKON D850', 'NIKON CORPORATION NIKON D850'],
    ['Canon', null, 'Canon'],
    [null, 'iPhone 15', 'iPhone 15'],
    ['', '', undefined],
    [null, null, undefined],
    ['apple', 'Apple iPhone', 'Apple iPhone'],
  ])('camera of make %j and model %j is %j', (make, model, camera) => {
    expect(cameraName(make, model)).toBe(camera);
  });
});
