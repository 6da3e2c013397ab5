// The initial schema on the real native commands: the full-text triggers must keep the
// contentless index exactly in step with `photos` and the tags of `photos_ai`.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { blobParam, float32ToBytes } from '$lib/bridge';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import { execute, executeBatch, query } from './client';
import { initDatabase } from './migrations';

const NOW = '2024-01-15T14:30:45.000Z';

async function addPhoto(path: string, isFolder = false) {
  const slash = path.lastIndexOf('/');
  await execute(
    'INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) ' +
      'VALUES (?, ?, ?, ?, ?, ?)',
    [path, path.slice(slash + 1), isFolder ? 1 : 0, path.slice(0, slash) || '/', NOW, NOW],
  );
}

async function rowidOf(path: string): Promise<number | undefined> {
  const [row] = await query<{ rowid: number }>(
    'SELECT rowid FROM photos WHERE path = ?',
    [path],
    ['rowid'],
  );
  return row?.rowid;
}

/** Paths of the photos whose full-text entry matches an FTS5 query. */
async function matching(fts: string): Promise<string[]> {
  const rows = await query<{ path: string }>(
    'SELECT p.path FROM photos_fts JOIN photos p ON p.rowid = photos_fts.rowid ' +
      'WHERE photos_fts MATCH ? ORDER BY p.path',
    [fts],
    ['path'],
  );
  return rows.map((r) => r.path);
}

/** What the index holds: "rowid column term" for every token instance. */
async function indexed(): Promise<string[]> {
  const rows = await query<{ entry: string }>(
    "SELECT doc || ' ' || col || ' ' || term FROM temp.fts_terms ORDER BY 1",
    [],
    ['entry'],
  );
  return rows.map((r) => r.entry);
}

/** What the index must hold: the words of every file's name and of its tags, nothing else. */
async function expected(): Promise<string[]> {
  const rows = await query<{ rowid: number; filename: string; tags: string | null }>(
    'SELECT p.rowid, p.filename, a.tags FROM photos p LEFT JOIN photos_ai a ON a.path = p.path ' +
      'WHERE p.is_folder = 0',
    [],
    ['rowid', 'filename', 'tags'],
  );
  const words = (text: string) =>
    text
      .toLowerCase()
      .split(/[^a-z0-9]+/)
      .filter(Boolean);
  const out: string[] = [];
  for (const row of rows) {
    for (const w of words(row.filename)) out.push(`${row.rowid} filename ${w}`);
    const tags: string[] = row.tags ? JSON.parse(row.tags) : [];
    for (const w of words(tags.join(' '))) out.push(`${row.rowid} tags ${w}`);
  }
  return out.sort();
}

describe.skipIf(!korvoIpcAvailable())('initial schema', () => {
  let ipc: KorvoIpc;

  beforeAll(async () => {
    ipc = await startKorvoIpc();
    await initDatabase();
    await executeBatch(
      "CREATE VIRTUAL TABLE temp.fts_terms USING fts5vocab('main', 'photos_fts', 'instance')",
    );
  });
  afterAll(() => ipc?.close());

  it('keeps the full-text index exact through every kind of change', async () => {
    // Each step is what a writer of the library does; after each the index must hold
    // exactly the current names and tags.
    const steps: [string, () => Promise<unknown>][] = [
      [
        'folder and files added',
        async () => {
          await addPhoto('/r/trip', true);
          await addPhoto('/r/trip/IMG_0001.jpg');
          await addPhoto('/r/trip/IMG_0002.jpg');
          await addPhoto('/r/trip/notes-beach.png');
        },
      ],
      [
        'analysis row without tags',
        () =>
          execute('INSERT INTO photos_ai (path, processed_at) VALUES (?, ?)', [
            '/r/trip/IMG_0001.jpg',
            NOW,
          ]),
      ],
      [
        'tags written',
        () =>
          execute('UPDATE photos_ai SET tags = ? WHERE path = ?', [
            '["beach","sunset"]',
            '/r/trip/IMG_0001.jpg',
          ]),
      ],
      [
        'analysis row inserted with tags',
        () =>
          execute('INSERT INTO photos_ai (path, tags) VALUES (?, ?)', [
            '/r/trip/IMG_0002.jpg',
            '["dog"]',
          ]),
      ],
      [
        'tags changed',
        () =>
          execute('UPDATE photos_ai SET tags = ? WHERE path = ?', [
            '["dog","golden hour"]',
            '/r/trip/IMG_0002.jpg',
          ]),
      ],
      [
        'renamed in place, tagged',
        () =>
          execute('UPDATE photos SET filename = ?, updated_at = ? WHERE path = ?', [
            'holiday.jpg',
            NOW,
            '/r/trip/IMG_0001.jpg',
          ]),
      ],
      [
        'renamed and moved in one update, tagged',
        () =>
          execute('UPDATE photos SET path = ?, filename = ?, updated_at = ? WHERE path = ?', [
            '/r/trip/sea-view.jpg',
            'sea-view.jpg',
            NOW,
            '/r/trip/IMG_0001.jpg',
          ]),
      ],
      [
        'moved without a new name',
        () =>
          execute('UPDATE photos SET path = ?, parent_path = ? WHERE path = ?', [
            '/r/other/IMG_0002.jpg',
            '/r/other',
            '/r/trip/IMG_0002.jpg',
          ]),
      ],
      [
        'upsert of an existing file',
        () =>
          execute(
            'INSERT INTO photos (path, filename, is_folder, parent_path, created_at, updated_at) ' +
              'VALUES (?, ?, 0, ?, ?, ?) ON CONFLICT (path) DO UPDATE SET filename = excluded.filename, ' +
              'updated_at = excluded.updated_at',
            ['/r/other/IMG_0002.jpg', 'IMG_0002.jpg', '/r/other', NOW, NOW],
          ),
      ],
      [
        'folder renamed',
        () => execute('UPDATE photos SET filename = ? WHERE path = ?', ['voyage', '/r/trip']),
      ],
      [
        'tagged photo deleted',
        () => execute('DELETE FROM photos WHERE path = ?', ['/r/trip/sea-view.jpg']),
      ],
      [
        'tags cleared, then analysis removed',
        async () => {
          await execute('UPDATE photos_ai SET tags = NULL WHERE tags IS NOT NULL');
          await execute('DELETE FROM photos_ai');
        },
      ],
      [
        'subtree deleted',
        () =>
          execute(
            "DELETE FROM photos WHERE path = ? OR substr(path, 1, length(?) + 1) = ? || '/'",
            ['/r/trip', '/r/trip', '/r/trip'],
          ),
      ],
    ];
    for (const [name, step] of steps) {
      await step();
      expect(await indexed(), name).toEqual(await expected());
    }
    await execute('DELETE FROM photos');
    expect(await indexed()).toEqual([]);
  });

  it("never lets a new photo that reuses a row id match the old photo's tags", async () => {
    await addPhoto('/r/a/old.jpg');
    const oldRowid = await rowidOf('/r/a/old.jpg');
    await execute('INSERT INTO photos_ai (path) VALUES (?)', ['/r/a/old.jpg']);
    await execute('UPDATE photos_ai SET tags = ? WHERE path = ?', [
      '["beach","sunset"]',
      '/r/a/old.jpg',
    ]);
    // A rename through the path as well, so the delete must read the tags at the new path.
    await execute('UPDATE photos SET path = ?, filename = ? WHERE path = ?', [
      '/r/a/renamed.jpg',
      'renamed.jpg',
      '/r/a/old.jpg',
    ]);
    expect(await matching('tags: sunset')).toEqual(['/r/a/renamed.jpg']);
    await execute('DELETE FROM photos WHERE path = ?', ['/r/a/renamed.jpg']);

    await addPhoto('/r/a/new.jpg');
    expect(await rowidOf('/r/a/new.jpg')).toBe(oldRowid);
    expect(await matching('sunset')).toEqual([]);
    expect(await matching('beach')).toEqual([]);
    expect(await matching('renamed OR old')).toEqual([]);
    expect(await matching('new')).toEqual(['/r/a/new.jpg']);
    await execute('DELETE FROM photos');
  });

  it('indexes files by name at once and never folders', async () => {
    await addPhoto('/r/Summer Trip', true);
    await addPhoto('/r/Summer Trip/DSC_1234.JPG');
    expect(await matching('summer')).toEqual([]);
    expect(await matching('filename: dsc')).toEqual(['/r/Summer Trip/DSC_1234.JPG']);
    expect(await matching('1234')).toEqual(['/r/Summer Trip/DSC_1234.JPG']);
    await execute('DELETE FROM photos');
  });

  it('carries analysis rows and faces with their photo and releases faces of a deleted person', async () => {
    await addPhoto('/r/p/one.jpg');
    const rowid = await rowidOf('/r/p/one.jpg');
    await execute('INSERT INTO photos_ai (path, tags) VALUES (?, ?)', ['/r/p/one.jpg', '["cat"]']);
    await execute("INSERT INTO people (id, name) VALUES ('person-1', 'Ada')");
    await execute(
      'INSERT INTO faces (id, photo_path, bbox_x, bbox_y, bbox_w, bbox_h, person_id) ' +
        "VALUES ('face-1', ?, 0.1, 0.1, 0.2, 0.2, 'person-1')",
      ['/r/p/one.jpg'],
    );
    await execute('INSERT INTO photo_embeddings (rowid, embedding) VALUES (?, vec_f32(?))', [
      rowid!,
      blobParam(float32ToBytes(new Array(768).fill(0.5))),
    ]);

    await execute('UPDATE photos SET path = ?, filename = ? WHERE path = ?', [
      '/r/p/two.jpg',
      'two.jpg',
      '/r/p/one.jpg',
    ]);
    expect(await query('SELECT path FROM photos_ai', [], ['path'])).toEqual([
      { path: '/r/p/two.jpg' },
    ]);
    expect(await query('SELECT photo_path FROM faces', [], ['p'])).toEqual([{ p: '/r/p/two.jpg' }]);
    expect(await matching('two')).toEqual(['/r/p/two.jpg']);
    expect(await matching('one')).toEqual([]);

    await execute("DELETE FROM people WHERE id = 'person-1'");
    expect(await query('SELECT person_id FROM faces', [], ['person'])).toEqual([{ person: null }]);

    await execute('DELETE FROM photos WHERE path = ?', ['/r/p/two.jpg']);
    expect(await matching('cat')).toEqual([]);
    expect(await query('SELECT count(*) FROM photos_ai', [], ['n'])).toEqual([{ n: 0 }]);
    expect(await query('SELECT count(*) FROM faces', [], ['n'])).toEqual([{ n: 0 }]);
    // The vector table takes part in no foreign key: its writer removes the row itself.
    expect(await query('SELECT rowid FROM photo_embeddings', [], ['rowid'])).toEqual([{ rowid }]);
  });

  it('finds nearest embeddings by cosine distance', async () => {
    const unit = (i: number) => {
      const v = new Array(128).fill(0);
      v[i] = 1;
      return JSON.stringify(v);
    };
    await execute(
      'INSERT INTO face_embeddings (rowid, embedding) VALUES (7, vec_f32(?)), (8, vec_f32(?))',
      [unit(0), unit(1)],
    );
    const rows = await query<{ rowid: number; distance: number }>(
      'SELECT rowid, distance FROM face_embeddings WHERE embedding MATCH vec_f32(?) AND k = 2 ORDER BY distance',
      [unit(0)],
      ['rowid', 'distance'],
    );
    expect(rows.map((r) => r.rowid)).toEqual([7, 8]);
    expect(rows[0]!.distance).toBeCloseTo(0);
    expect(rows[1]!.distance).toBeCloseTo(1);
  });
});
