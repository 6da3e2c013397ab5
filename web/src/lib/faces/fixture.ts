/** Faces and people written straight into a test library, as analysis and grouping leave them. */
import { blobParam, float32ToBytes } from '$lib/bridge';
import { execute, query } from '$lib/db/client';
import { faceIdToRowid } from './embedding';

export interface FaceRow {
  id: string;
  photo: string;
  person?: string | null;
  ignored?: boolean;
  /** [x, y, w, h]; 0.1, 0.1, 0.2, 0.2 by default. */
  box?: [number, number, number, number];
  /** 128 values; a vector row is written beside it. */
  embedding?: number[];
}

export interface PersonRow {
  id: string;
  name: string;
  named?: boolean;
  ignored?: boolean;
  representative?: string | null;
}

export async function addPeople(people: PersonRow[]): Promise<void> {
  for (const p of people)
    await execute(
      'INSERT INTO people (id, name, representative_face_id, named, ignored) VALUES (?, ?, ?, ?, ?)',
      [p.id, p.name, p.representative ?? null, p.named ? 1 : 0, p.ignored ? 1 : 0],
    );
}

export async function addFaces(faces: FaceRow[]): Promise<void> {
  for (const f of faces) {
    const [x, y, w, h] = f.box ?? [0.1, 0.1, 0.2, 0.2];
    await execute(
      'INSERT INTO faces (id, photo_path, bbox_x, bbox_y, bbox_w, bbox_h, embedding, person_id, ' +
        'ignored) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
      [
        f.id,
        f.photo,
        x,
        y,
        w,
        h,
        f.embedding ? blobParam(float32ToBytes(f.embedding)) : null,
        f.person ?? null,
        f.ignored ? 1 : 0,
      ],
    );
    if (f.embedding)
      await execute('INSERT INTO face_embeddings (rowid, embedding) VALUES (?, vec_f32(?))', [
        faceIdToRowid(f.id),
        JSON.stringify(f.embedding),
      ]);
  }
}

/** A 128-value unit vector at `angle` radians from the first axis, in the first two axes. */
export function faceVector(angle: number, dimensions = 128): number[] {
  const v = new Array<number>(dimensions).fill(0);
  v[0] = Math.cos(angle);
  v[1] = Math.sin(angle);
  return v;
}

export async function clearFacesAndPeople(): Promise<void> {
  await execute('DELETE FROM faces');
  await execute('DELETE FROM people');
  for (const { rowid } of await query<{ rowid: number }>(
    'SELECT rowid FROM face_embeddings',
    [],
    ['rowid'],
  ))
    await execute('DELETE FROM face_embeddings WHERE rowid = ?', [rowid]);
}

/** Face id → person id (null when unassigned), for every face. */
export async function assignments(): Promise<Record<string, string | null>> {
  const rows = await query<{ id: string; person: string | null }>(
    'SELECT id, person_id FROM faces ORDER BY id',
    [],
    ['id', 'person'],
  );
  return Object.fromEntries(rows.map((r) => [r.id, r.person]));
}

/** Every person as {id: [name, named, ignored, representative]}. */
export async function peopleRows(): Promise<
  Record<string, [string, number, number, string | null]>
> {
  const rows = await query<{
    id: string;
    name: string;
    named: number;
    ignored: number;
    rep: string | null;
  }>(
    'SELECT id, name, named, ignored, representative_face_id FROM people ORDER BY id',
    [],
    ['id', 'name', 'named', 'ignored', 'rep'],
  );
  return Object.fromEntries(rows.map((r) => [r.id, [r.name, r.named, r.ignored, r.rep]]));
}
