// The query layer on the real native commands (korvo-ipc).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { blobParam, setTransport, type Transport } from '$lib/bridge';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import { db, execute, executeBatch, query, queryOne } from './client';
import { initDatabase } from './migrations';
import {
  mapPhotoRow,
  PHOTO_AI_JOIN,
  PHOTO_COLUMNS,
  PHOTO_SELECT,
  type PhotoRowRaw,
} from './photo-columns';

describe.skipIf(!korvoIpcAvailable())('query layer', () => {
  let ipc: KorvoIpc;

  beforeAll(async () => {
    ipc = await startKorvoIpc();
    await initDatabase();
    await executeBatch(`
      INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, size, width, height,
        taken_at, taken_at_offset, modified_at, camera, latitude, longitude, created_at, updated_at)
      VALUES
        ('/r/a.jpg', 'a.jpg', 0, '/r', 'image/jpeg', 2048, 4000, 3000, '2024-01-15T14:30:45', 60,
         '2024-02-01T10:00:00.000Z', 'Canon EOS R5', 48.8584, 2.2945, 'c', 'u'),
        ('/r/sub', 'sub', 1, '/r', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 'c', 'u');
      INSERT INTO photos_ai (path, tags, phash) VALUES ('/r/a.jpg', '["beach"]', X'00ab');`);
  });
  afterAll(() => ipc?.close());

  it('names row cells by position, dropping cells beyond the names', async () => {
    expect(await query('SELECT path, filename FROM photos ORDER BY path', [], ['path'])).toEqual([
      { path: '/r/a.jpg' },
      { path: '/r/sub' },
    ]);
    const [row] = await query(
      'SELECT path FROM photos WHERE path = ?',
      ['/r/a.jpg'],
      ['path', 'extra'],
    );
    expect(row).toEqual({ path: '/r/a.jpg' });
    expect(row).not.toHaveProperty('extra');
    // BLOBs arrive as lowercase hex; the engine's hex() is upper-case text.
    expect(
      await queryOne(
        'SELECT a.phash, hex(a.phash) FROM photos p ' + PHOTO_AI_JOIN + ' WHERE p.path = ?',
        ['/r/a.jpg'],
        ['raw', 'hex'],
      ),
    ).toEqual({ raw: '00ab', hex: '00AB' });
  });

  it('names the cells of a long answer as of a short one, whatever the names', async () => {
    const rows = (_from: number, _to: number) =>
      'WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) ' +
      "SELECT i, 'r' || i, NULL FROM n";
    const lists = [
      ['i', 'text', 'none', 'extra'],
      ['i'],
      ['a"b\\', 'a"b\\'],
      ['a": row[1], "z', 'b'],
      ['i', '__proto__'],
      ['i', 'constructor', 'x y'],
    ];
    for (const names of lists) {
      const long = await query(rows(1, 500), [1, 500], names);
      const short = await query(rows(498, 500), [498, 500], names);
      expect(long).toHaveLength(500);
      expect(long.slice(497)).toEqual(short);
      expect(long.slice(497).map((o) => Object.keys(o))).toEqual(short.map((o) => Object.keys(o)));
    }
    // A repeated name keeps its first place and takes the last cell.
    const [first] = (await query(rows(1, 500), [1, 500], ['a', 'b', 'a'])).slice(7);
    expect(Object.entries(first!)).toEqual([
      ['a', null],
      ['b', 'r8'],
    ]);
  });

  it('answers the first row or undefined, never an error for no rows', async () => {
    await expect(
      queryOne('SELECT path FROM photos WHERE path = ?', ['/nope'], ['path']),
    ).resolves.toBeUndefined();
    await expect(
      queryOne('SELECT path FROM photos ORDER BY path DESC', [], ['path']),
    ).resolves.toEqual({
      path: '/r/sub',
    });
  });

  it('reads photos through the shared column list into items', async () => {
    const rows = await query<PhotoRowRaw>(
      `SELECT ${PHOTO_SELECT} FROM photos p ${PHOTO_AI_JOIN} ORDER BY p.is_folder DESC, p.filename`,
      [],
      PHOTO_COLUMNS,
    );
    expect(rows.map(mapPhotoRow)).toEqual([
      { path: '/r/sub', filename: 'sub', isFolder: true, parentPath: '/r' },
      {
        path: '/r/a.jpg',
        filename: 'a.jpg',
        isFolder: false,
        parentPath: '/r',
        mimeType: 'image/jpeg',
        size: 2048,
        width: 4000,
        height: 3000,
        takenAt: '2024-01-15T14:30:45',
        takenAtOffset: 60,
        modifiedAt: '2024-02-01T10:00:00.000Z',
        camera: 'Canon EOS R5',
        latitude: 48.8584,
        longitude: 2.2945,
      },
    ]);
  });

  it('executes with an empty parameter array when none is given and reports changed rows', async () => {
    const sent: unknown[] = [];
    const real = ipc.transport;
    const recording: Transport = (cmd, args) => {
      sent.push([cmd, args]);
      return real(cmd, args);
    };
    const previous = setTransport(recording);
    try {
      await expect(
        execute("UPDATE photos SET updated_at = 'v' WHERE path = '/none'"),
      ).resolves.toBe(0);
    } finally {
      setTransport(previous);
    }
    expect(sent).toEqual([
      [
        'db_execute',
        { sql: "UPDATE photos SET updated_at = 'v' WHERE path = '/none'", params: [] },
      ],
    ]);
    await expect(db.execute('UPDATE photos SET updated_at = ?', ['w'])).resolves.toBe(2);
    await expect(
      db.execute('UPDATE photos_ai SET phash = ? WHERE path = ?', [blobParam([1, 2]), '/r/a.jpg']),
    ).resolves.toBe(1);
  });

  it('rejects with the native error string', async () => {
    await expect(query('SELECT nope FROM photos', [], ['x'])).rejects.toMatch(
      /^Prepare error: no such column: nope/,
    );
    await expect(execute('INSERT INTO photos (path) VALUES (?)', ['/x'])).rejects.toBe(
      'Execute error: NOT NULL constraint failed: photos.filename',
    );
    await expect(executeBatch('DELETE FROM photos; SELEC')).rejects.toMatch(
      /^Batch execute error: /,
    );
  });
});
