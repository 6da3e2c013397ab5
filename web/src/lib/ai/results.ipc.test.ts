// The vector clean-ups against a real library with sqlite-vec, through korvo-ipc.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execute, query } from '$lib/db/client';
import { faceIdToRowid } from '$lib/faces/embedding';
import { openTestLibrary, vectorAtDistance, type TestLibrary } from '$lib/search/testing';
import { cleanupVec0ForDelete, cleanupVec0ForPathPrefix } from './results';

const lib = await openTestLibrary();

describe.skipIf(!lib)('vector clean-ups', () => {
  const paths = [
    '/r',
    '/r/a/b_c',
    '/r/a/b_c/1.jpg',
    '/r/a/b_c/deep/2.jpg',
    '/r/a/bxc/3.jpg',
    '/r/a/B_C/4.jpg',
    '/r/a/b_c.jpg',
    '/r/a/b_c%/5.jpg',
    '/r/top.jpg',
  ];
  const library = lib as TestLibrary;

  beforeAll(async () => {
    const embedding = vectorAtDistance(0.1);
    await library.add(
      paths.map((path) => ({ path, isFolder: !path.endsWith('.jpg'), embedding })),
      [],
      paths.filter((p) => p.endsWith('.jpg')).map((photo) => ({ photo, person: null })),
    );
    const faces = await query<{ id: string }>('SELECT id FROM faces', [], ['id']);
    const vector = JSON.stringify(new Array(128).fill(0.5));
    for (const { id } of faces)
      await execute('INSERT INTO face_embeddings (rowid, embedding) VALUES (?, vec_f32(?))', [
        faceIdToRowid(id),
        vector,
      ]);
  });
  afterAll(() => library.close());

  // The photos (by path) that still have a vector row and a face-vector row.
  async function withVectors(): Promise<{ photos: string[]; faces: string[] }> {
    const photos = await query<{ path: string }>(
      'SELECT path FROM photos WHERE rowid IN (SELECT rowid FROM photo_embeddings) ORDER BY path',
      [],
      ['path'],
    );
    const faceRows = await query<{ id: string; photo: string }>(
      'SELECT id, photo_path FROM faces ORDER BY photo_path',
      [],
      ['id', 'photo'],
    );
    const kept = new Set(
      (await query<{ rowid: number }>('SELECT rowid FROM face_embeddings', [], ['rowid'])).map(
        (r) => r.rowid,
      ),
    );
    return {
      photos: photos.map((r) => r.path),
      faces: faceRows.filter((f) => kept.has(faceIdToRowid(f.id))).map((f) => f.photo),
    };
  }

  it('removes a folder subtree by an exact prefix and spares look-alike siblings', async () => {
    await cleanupVec0ForDelete('/r/a/b_c');
    expect(await withVectors()).toEqual({
      photos: [
        '/r',
        '/r/a/B_C/4.jpg',
        '/r/a/b_c%/5.jpg',
        '/r/a/b_c.jpg',
        '/r/a/bxc/3.jpg',
        '/r/top.jpg',
      ],
      faces: ['/r/a/B_C/4.jpg', '/r/a/b_c%/5.jpg', '/r/a/b_c.jpg', '/r/a/bxc/3.jpg', '/r/top.jpg'],
    });
  });

  it('removes one file and, for a root, everything below but not the root row', async () => {
    await cleanupVec0ForDelete('/r/a/b_c.jpg');
    expect((await withVectors()).photos).not.toContain('/r/a/b_c.jpg');
    await cleanupVec0ForPathPrefix('/r');
    expect(await withVectors()).toEqual({ photos: ['/r'], faces: [] });
  });
});
