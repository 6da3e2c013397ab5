/**
 * A small library for search tests: a fresh database in the real native program (korvo-ipc),
 * migrated by the front end's own schema, filled with the photos a test describes.
 */
import { blobParam, dbSelect, float32ToBytes } from '$lib/bridge';
import { korvoIpcAvailable, startKorvoIpc, type KorvoIpc } from '$lib/bridge/testing';
import { execute } from '$lib/db/client';
import { initDatabase } from '$lib/db/migrations';

export interface Photo {
  path: string;
  isFolder?: boolean;
  mimeType?: string;
  width?: number;
  height?: number;
  /** File size in bytes. */
  size?: number;
  takenAt?: string;
  camera?: string;
  latitude?: number;
  longitude?: number;
  /** Writes a `photos_ai` row with these tag names. */
  tags?: string[];
  /** Writes the embedding to `photos_ai` and `photo_embeddings`. */
  embedding?: number[];
  /** Perceptual hash bytes. */
  phash?: number[];
}

export interface Person {
  id: string;
  name: string;
}

export interface Face {
  photo: string;
  person: string | null;
}

export interface TestLibrary {
  ipc: KorvoIpc;
  add(photos: Photo[], people?: Person[], faces?: Face[]): Promise<void>;
  close(): Promise<void>;
}

const STUB = / is not available in this build$/;

const MIME: Record<string, string> = { jpg: 'image/jpeg', png: 'image/png', mp4: 'video/mp4' };

/**
 * A migrated, empty library; undefined (the tests skip) when korvo-ipc is not built or its
 * database commands are not there yet.
 */
export async function openTestLibrary(): Promise<TestLibrary | undefined> {
  if (!korvoIpcAvailable()) return undefined;
  const ipc = await startKorvoIpc();
  try {
    await dbSelect('SELECT 1');
  } catch (e) {
    await ipc.close();
    if (typeof e === 'string' && STUB.test(e)) return undefined;
    throw e;
  }
  await initDatabase();
  let faceCount = 0;

  async function add(photos: Photo[], people: Person[] = [], faces: Face[] = []) {
    const now = new Date().toISOString();
    for (const photo of photos) {
      const slash = photo.path.lastIndexOf('/');
      const filename = photo.path.slice(slash + 1);
      const extension = filename.includes('.') ? filename.split('.').pop()!.toLowerCase() : '';
      await execute(
        'INSERT INTO photos (path, filename, is_folder, parent_path, mime_type, size, width, height, ' +
          'taken_at, camera, latitude, longitude, created_at, updated_at) ' +
          'VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
        [
          photo.path,
          filename,
          photo.isFolder ? 1 : 0,
          slash > 0 ? photo.path.slice(0, slash) : '/',
          photo.isFolder ? null : (photo.mimeType ?? MIME[extension] ?? null),
          photo.size ?? null,
          photo.width ?? null,
          photo.height ?? null,
          photo.takenAt ?? null,
          photo.camera ?? null,
          photo.latitude ?? null,
          photo.longitude ?? null,
          now,
          now,
        ],
      );
      if (!photo.tags && !photo.embedding && !photo.phash) continue;
      const embedding = photo.embedding ? blobParam(float32ToBytes(photo.embedding)) : null;
      // As the analysis writes it: the row first, the tags later.
      await execute(
        'INSERT INTO photos_ai (path, embedding, processed_at, tags, phash) VALUES (?, ?, ?, NULL, ?)',
        [photo.path, embedding, now, photo.phash ? blobParam(photo.phash) : null],
      );
      if (photo.tags)
        await execute('UPDATE photos_ai SET tags = ? WHERE path = ?', [
          JSON.stringify(photo.tags),
          photo.path,
        ]);
      if (embedding)
        await execute(
          'INSERT INTO photo_embeddings (rowid, embedding) ' +
            'SELECT rowid, vec_f32(?) FROM photos WHERE path = ?',
          [embedding, photo.path],
        );
    }
    for (const person of people)
      await execute('INSERT INTO people (id, name, named) VALUES (?, ?, 1)', [
        person.id,
        person.name,
      ]);
    for (const face of faces)
      await execute(
        'INSERT INTO faces (id, photo_path, bbox_x, bbox_y, bbox_w, bbox_h, person_id) ' +
          'VALUES (?, ?, 0.1, 0.1, 0.2, 0.2, ?)',
        [`face-${++faceCount}`, face.photo, face.person],
      );
  }

  return { ipc, add, close: () => ipc.close() };
}

/** A unit vector whose cosine distance to `unitVector(0)` is `distance`. */
export function vectorAtDistance(distance: number, dimensions = 768): number[] {
  const v = new Array<number>(dimensions).fill(0);
  const cos = 1 - distance;
  v[0] = cos;
  v[1] = Math.sqrt(Math.max(0, 1 - cos * cos));
  return v;
}
