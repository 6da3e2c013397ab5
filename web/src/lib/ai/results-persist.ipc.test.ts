// Writing, tagging and clearing analysis results against a real library through korvo-ipc.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTransport, type PhotoAiFace, type Transport } from '$lib/bridge';
import { startKorvoIpc } from '$lib/bridge/testing';
import { execute, query } from '$lib/db/client';
import { faceIdToRowid } from '$lib/faces/embedding';
import { addFaces, addPeople, faceVector } from '$lib/faces/fixture';
import { openTestLibrary, vectorAtDistance, type TestLibrary } from '$lib/search/testing';
import {
  clearOnDeviceAiData,
  loadTagVocabulary,
  persistAiResults,
  queryPhotoAiInfo,
  writePhotoTags,
  type PhotoProcessingResult,
} from './results';

const lib = await openTestLibrary();

function face(x: number, angle = x): PhotoAiFace {
  return {
    bbox: { x, y: 0.2, w: 0.3, h: 0.4, confidence: 0.9, landmarks: [] },
    embedding: faceVector(angle),
  };
}

function result(faces: PhotoAiFace[], distance = 0.1): PhotoProcessingResult {
  return { embedding: vectorAtDistance(distance), phash: [1, 2, 3, 4, 255], faces };
}

/** What the library holds for the analysis of every photo. */
async function stored() {
  const ai = await query<{ path: string; hash: string; processedAt: string; tags: string | null }>(
    'SELECT path, hex(phash), processed_at, tags FROM photos_ai ORDER BY path',
    [],
    ['path', 'hash', 'processedAt', 'tags'],
  );
  const photoVectors = await query<{ path: string | null }>(
    'SELECT p.path FROM photo_embeddings e LEFT JOIN photos p ON p.rowid = e.rowid ORDER BY p.path',
    [],
    ['path'],
  );
  const faces = await query<{ id: string; photo: string; x: number; person: string | null }>(
    'SELECT id, photo_path, bbox_x, person_id FROM faces ORDER BY photo_path, bbox_x',
    [],
    ['id', 'photo', 'x', 'person'],
  );
  const faceVectors = (
    await query<{ rowid: number }>('SELECT rowid FROM face_embeddings', [], ['rowid'])
  ).map((r) => r.rowid);
  return { ai, photoVectors: photoVectors.map((r) => r.path), faces, faceVectors };
}

async function clearAll() {
  await clearOnDeviceAiData();
}

describe.skipIf(!lib)('analysis results', () => {
  const library = lib as TestLibrary;
  beforeAll(() =>
    library.add([{ path: '/p/1.jpg' }, { path: '/p/2.jpg' }, { path: '/p/gone.jpg' }]),
  );
  afterAll(() => library.close());
  beforeEach(clearAll);
  afterEach(() => vi.restoreAllMocks());

  it('persisting twice keeps one row of each kind and only the second faces', async () => {
    await persistAiResults('/p/1.jpg', result([face(0.1), face(0.2)]));
    await writePhotoTags('/p/1.jpg', ['beach', 'dog']);
    const first = await stored();
    await persistAiResults('/p/1.jpg', result([face(0.5)], 0.3));
    const s = await stored();
    expect(s.ai).toHaveLength(1);
    expect(s.ai[0]).toMatchObject({
      path: '/p/1.jpg',
      hash: '01020304FF',
      tags: '["beach","dog"]',
    });
    expect(s.ai[0]!.processedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(s.photoVectors).toEqual(['/p/1.jpg']);
    expect(s.faces.map((f) => [f.photo, f.x, f.person])).toEqual([['/p/1.jpg', 0.5, null]]);
    expect(s.faces[0]!.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(s.faceVectors).toEqual([faceIdToRowid(s.faces[0]!.id)]);
    expect(first.faces.map((f) => f.id)).not.toContain(s.faces[0]!.id);
    // The stored image vector is the second one.
    const near = await query<{ rowid: number; distance: number }>(
      'SELECT rowid, distance FROM photo_embeddings WHERE embedding MATCH vec_f32(?) AND k = 1',
      [JSON.stringify(vectorAtDistance(0.3))],
      ['rowid', 'distance'],
    );
    expect(near[0]!.distance).toBeCloseTo(0, 5);
    expect(await queryPhotoAiInfo('/p/1.jpg')).toEqual({ tags: '["beach","dog"]' });
    expect(await queryPhotoAiInfo('/p/2.jpg')).toBeUndefined();
  });

  it('a result without faces removes the old faces and their vectors', async () => {
    await persistAiResults('/p/1.jpg', result([face(0.1)]));
    await persistAiResults('/p/2.jpg', result([face(0.2)]));
    await persistAiResults('/p/1.jpg', result([]));
    const s = await stored();
    expect(s.faces.map((f) => f.photo)).toEqual(['/p/2.jpg']);
    expect(s.faceVectors).toEqual([faceIdToRowid(s.faces[0]!.id)]);
  });

  it('a path no longer in the library writes nothing and does not fail', async () => {
    await persistAiResults('/p/never.jpg', result([face(0.1)]));
    expect(await stored()).toEqual({ ai: [], photoVectors: [], faces: [], faceVectors: [] });
  });

  it('an empty tag list writes nothing, so the tags stay NULL', async () => {
    await persistAiResults('/p/1.jpg', result([]));
    await writePhotoTags('/p/1.jpg', []);
    expect(await queryPhotoAiInfo('/p/1.jpg')).toEqual({ tags: null });
  });

  it('a failure midway leaves no analysis marker, and the next attempt cleans up', async () => {
    const bad = { bbox: face(0.4).bbox, embedding: [1, 2, 3] };
    await expect(persistAiResults('/p/1.jpg', result([face(0.1), bad]))).rejects.toMatch(/error/i);
    let s = await stored();
    expect(s.ai).toEqual([]);
    // The face written before the failure keeps its vector; the failing one left no row.
    expect(s.faces.map((f) => f.x)).toEqual([0.1]);
    expect(s.faceVectors).toEqual([faceIdToRowid(s.faces[0]!.id)]);
    await persistAiResults('/p/1.jpg', result([face(0.3)]));
    s = await stored();
    expect(s.ai.map((a) => a.path)).toEqual(['/p/1.jpg']);
    expect(s.photoVectors).toEqual(['/p/1.jpg']);
    expect(s.faces.map((f) => f.x)).toEqual([0.3]);
    expect(s.faceVectors).toEqual([faceIdToRowid(s.faces[0]!.id)]);
  });

  it('a photo removed during the writes fails on the foreign key', async () => {
    await library.add([{ path: '/p/brief.jpg' }]);
    const inner: Transport = setTransport(async (cmd, args) => {
      const reply = await inner(cmd, args);
      if (String(args.sql).startsWith('INSERT INTO photo_embeddings'))
        await inner('db_execute', {
          sql: 'DELETE FROM photos WHERE path = ?',
          params: ['/p/brief.jpg'],
        });
      return reply;
    });
    try {
      await expect(persistAiResults('/p/brief.jpg', result([face(0.1)]))).rejects.toMatch(
        'FOREIGN KEY constraint failed',
      );
    } finally {
      setTransport(inner);
    }
  });

  describe('face vector row ids', () => {
    const taken = '00000000-0000-4000-8000-000000000001';
    const fresh = '00000000-0000-4000-8000-000000000002';

    it('a face id whose vector row id is taken is drawn again', async () => {
      await execute('INSERT INTO face_embeddings (rowid, embedding) VALUES (?, vec_f32(?))', [
        faceIdToRowid(taken),
        JSON.stringify(faceVector(1)),
      ]);
      vi.spyOn(crypto, 'randomUUID').mockReturnValueOnce(taken).mockReturnValueOnce(fresh);
      await persistAiResults('/p/1.jpg', result([face(0.1)]));
      const s = await stored();
      expect(s.faces.map((f) => f.id)).toEqual([fresh]);
      expect(s.faceVectors.sort()).toEqual([faceIdToRowid(taken), faceIdToRowid(fresh)].sort());
    });

    it('a row id taken between the check and the insert: the face row goes, a new id is drawn', async () => {
      vi.spyOn(crypto, 'randomUUID').mockReturnValueOnce(taken).mockReturnValueOnce(fresh);
      let squatted = false;
      const inner: Transport = setTransport(async (cmd, args) => {
        const reply = await inner(cmd, args);
        if (!squatted && String(args.sql).startsWith('SELECT rowid FROM face_embeddings')) {
          squatted = true;
          await inner('db_execute', {
            sql: 'INSERT INTO face_embeddings (rowid, embedding) VALUES (?, vec_f32(?))',
            params: [faceIdToRowid(taken), JSON.stringify(faceVector(1))],
          });
        }
        return reply;
      });
      try {
        await persistAiResults('/p/1.jpg', result([face(0.1)]));
      } finally {
        setTransport(inner);
      }
      const s = await stored();
      expect(s.faces.map((f) => f.id)).toEqual([fresh]);
      expect(s.ai.map((a) => a.path)).toEqual(['/p/1.jpg']);
    });
  });

  it('clearing removes every result, vector rows left by interrupted attempts, and the tags from search', async () => {
    await persistAiResults('/p/1.jpg', result([face(0.1)]));
    await writePhotoTags('/p/1.jpg', ['zebra']);
    await addPeople([{ id: 'p', name: 'Person 1' }]);
    await addFaces([{ id: 'manual', photo: '/p/2.jpg', person: 'p', embedding: faceVector(2) }]);
    // An interrupted attempt: vectors without a photos_ai row.
    await execute(
      'INSERT INTO photo_embeddings (rowid, embedding) SELECT rowid, vec_f32(?) FROM photos WHERE path = ?',
      [JSON.stringify(vectorAtDistance(0.2)), '/p/2.jpg'],
    );
    await execute('INSERT INTO face_embeddings (rowid, embedding) VALUES (?, vec_f32(?))', [
      77,
      JSON.stringify(faceVector(3)),
    ]);
    const match = () =>
      query('SELECT rowid FROM photos_fts WHERE photos_fts MATCH ?', ['zebra'], ['rowid']);
    expect(await match()).toHaveLength(1);
    await clearOnDeviceAiData();
    expect(await match()).toEqual([]);
    expect(await stored()).toEqual({ ai: [], photoVectors: [], faces: [], faceVectors: [] });
    expect(await query('SELECT id FROM people', [], ['id'])).toEqual([]);
    // The file name stays findable.
    expect(
      await query('SELECT rowid FROM photos_fts WHERE photos_fts MATCH ?', ['"1.jpg"'], ['rowid']),
    ).toHaveLength(1);
  });
});

describe.skipIf(!lib)('loadTagVocabulary', () => {
  it('asks the native side once, and keeps only a success', async () => {
    const resources = await mkdtemp(join(tmpdir(), 'korvo-resources-'));
    const ipc = await startKorvoIpc({ env: { KORVO_RESOURCE_DIR: resources } });
    let calls = 0;
    const inner: Transport = setTransport((cmd, args) => {
      if (cmd === 'ai_load_tag_vocab') calls++;
      return inner(cmd, args);
    });
    const file = join(resources, 'tag-vocab.json');
    try {
      await expect(loadTagVocabulary()).rejects.toMatch(/^Failed to read tag vocab from /);
      await writeFile(file, JSON.stringify(['cat', 'dog']));
      expect(await loadTagVocabulary()).toEqual({ names: ['cat', 'dog'] });
      await rm(file);
      expect(await loadTagVocabulary()).toEqual({ names: ['cat', 'dog'] });
      expect(calls).toBe(2);
    } finally {
      setTransport(inner);
      await ipc.close();
      await rm(resources, { recursive: true, force: true });
    }
  });
});
