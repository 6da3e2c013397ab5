/**
 * Every read and write of the `people` table, and every change that a user's action,
 * clustering or clean-up makes to `faces`. Statements go one by one through the query layer,
 * with no transaction: the one connection serves every statement of the front end, so a
 * transaction here would take in whatever else runs in between.
 */
import { execute, query, queryOne } from '$lib/db/client';
import { computeCentroid, cosineDistance, faceIdToRowid, hexToFloat32 } from './embedding';
import { withFacesLock } from './lock';
import type {
  FaceInfo,
  FaceWithEmbedding,
  IgnoredFaceInfo,
  PersonFaceInfo,
  PersonInfo,
} from './types';

/** One "?" per element, joined by ", ". */
function marks(ids: readonly unknown[]): string {
  return ids.map(() => '?').join(', ');
}

const FACE_WITH_EMBEDDING = ['id', 'personId', 'embedding', 'bboxW', 'bboxH'];
const FACE_INFO = ['id', 'personId', 'personName', 'bboxX', 'bboxY', 'bboxW', 'bboxH'];
const PERSON_INFO = [
  'id',
  'name',
  'named',
  'ignored',
  'representativeFaceId',
  'faceCount',
  'photoPath',
  'modifiedAt',
  'bboxX',
  'bboxY',
  'bboxW',
  'bboxH',
];
const PERSON_FACE_INFO = ['id', 'photoPath', 'modifiedAt', 'bboxX', 'bboxY', 'bboxW', 'bboxH'];

// ---- Reads

/** Rows per read of the unassigned faces, so that no one reply is large to take in. */
const UNASSIGNED_PAGE = 500;

/**
 * Every unassigned face with an embedding, in row order, read a page at a time: each page
 * starts after the last row of the one before.
 */
export async function queryUnassignedFaceEmbeddings(): Promise<FaceWithEmbedding[]> {
  const select =
    'SELECT f.id, f.person_id, hex(f.embedding) as embedding, f.bbox_w, f.bbox_h, f.rowid FROM faces f ' +
    'WHERE f.embedding IS NOT NULL AND f.ignored = 0 AND f.person_id IS NULL';
  const out: FaceWithEmbedding[] = [];
  let after: number | undefined;
  for (;;) {
    const page = await query<FaceWithEmbedding & { rowid: number }>(
      `${select}${after === undefined ? '' : ' AND f.rowid > ?'} ORDER BY f.rowid LIMIT ?`,
      after === undefined ? [UNASSIGNED_PAGE] : [after, UNASSIGNED_PAGE],
      [...FACE_WITH_EMBEDDING, 'rowid'],
    );
    for (const { rowid, ...face } of page) {
      out.push(face);
      after = rowid;
    }
    if (page.length < UNASSIGNED_PAGE) return out;
  }
}

/** The photo's non-ignored faces; of several with the same box only the earliest inserted. */
export function queryFacesForPhoto(photoPath: string): Promise<FaceInfo[]> {
  return query<FaceInfo>(
    'SELECT f.id, f.person_id, p.name as person_name, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h ' +
      'FROM faces f LEFT JOIN people p ON p.id = f.person_id ' +
      'WHERE f.photo_path = ? AND f.ignored = 0 AND f.rowid IN ( SELECT MIN(rowid) FROM faces ' +
      'WHERE photo_path = ? AND ignored = 0 GROUP BY bbox_x, bbox_y, bbox_w, bbox_h )',
    [photoPath, photoPath],
    FACE_INFO,
  );
}

/** The number for the next automatic name: the rows of `people` plus one. */
export async function nextPersonNumber(): Promise<number> {
  const row = await queryOne<{ count: number }>(
    'SELECT COUNT(*) as count FROM people',
    [],
    ['count'],
  );
  return (row?.count ?? 0) + 1;
}

function queryPeopleWhere(condition: string): Promise<PersonInfo[]> {
  return query<PersonInfo>(
    'SELECT p.id, p.name, p.named, p.ignored, p.representative_face_id, ' +
      '(SELECT COUNT(*) FROM faces f WHERE f.person_id = p.id) as face_count, ' +
      'ph.path, ph.modified_at, rf.bbox_x, rf.bbox_y, rf.bbox_w, rf.bbox_h FROM people p ' +
      'LEFT JOIN faces rf ON rf.id = p.representative_face_id ' +
      'LEFT JOIN photos ph ON ph.path = rf.photo_path ' +
      `WHERE ${condition} ORDER BY face_count DESC`,
    [],
    PERSON_INFO,
  );
}

export function queryPeople(): Promise<PersonInfo[]> {
  return queryPeopleWhere('p.ignored = 0');
}

export function queryIgnoredPeople(): Promise<PersonInfo[]> {
  return queryPeopleWhere('p.ignored = 1');
}

/** The distinct user-given names, without regard to ASCII case. */
export async function queryPeopleNames(): Promise<string[]> {
  const rows = await query<{ name: string }>(
    'SELECT DISTINCT name FROM people WHERE named = 1 ORDER BY name COLLATE NOCASE',
    [],
    ['name'],
  );
  return rows.map((r) => r.name);
}

export async function queryPersonName(personId: string): Promise<string | undefined> {
  const row = await queryOne<{ name: string }>(
    'SELECT name FROM people WHERE id = ?',
    [personId],
    ['name'],
  );
  return row?.name;
}

/** Ignored faces, newest first. */
export function queryIgnoredFaces(): Promise<IgnoredFaceInfo[]> {
  return query<IgnoredFaceInfo>(
    'SELECT f.id, ph.path, ph.modified_at, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h FROM faces f ' +
      'LEFT JOIN photos ph ON ph.path = f.photo_path WHERE f.ignored = 1 ORDER BY f.rowid DESC',
    [],
    PERSON_FACE_INFO,
  );
}

/** A group's faces, largest first. */
export function queryFacesForPerson(personId: string): Promise<PersonFaceInfo[]> {
  return query<PersonFaceInfo>(
    'SELECT f.id, ph.path, ph.modified_at, f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h FROM faces f ' +
      'LEFT JOIN photos ph ON ph.path = f.photo_path WHERE f.person_id = ? AND f.ignored = 0 ' +
      'ORDER BY f.bbox_w * f.bbox_h DESC',
    [personId],
    PERSON_FACE_INFO,
  );
}

// ---- Single-statement writes

export async function assignFacesToPerson(
  faceIds: readonly string[],
  personId: string,
): Promise<void> {
  if (faceIds.length === 0) return;
  await execute(`UPDATE faces SET person_id = ? WHERE id IN (${marks(faceIds)})`, [
    personId,
    ...faceIds,
  ]);
}

export async function createPerson(
  id: string,
  name: string,
  representativeFaceId: string | null,
  named = false,
): Promise<void> {
  await execute(
    'INSERT INTO people (id, name, representative_face_id, named) VALUES (?, ?, ?, ?)',
    [id, name, representativeFaceId, named ? 1 : 0],
  );
}

export async function renamePerson(id: string, name: string): Promise<void> {
  await execute('UPDATE people SET name = ?, named = 1 WHERE id = ?', [name, id]);
}

export async function updateRepresentativeFace(personId: string, faceId: string): Promise<void> {
  await execute('UPDATE people SET representative_face_id = ? WHERE id = ?', [faceId, personId]);
}

/** Faces set apart: they leave their group; groups and representatives stay as they are. */
export async function ignoreFaces(faceIds: readonly string[]): Promise<void> {
  if (faceIds.length === 0) return;
  await execute(
    `UPDATE faces SET ignored = 1, person_id = NULL WHERE id IN (${marks(faceIds)})`,
    faceIds,
  );
}

export async function ignorePerson(personId: string): Promise<void> {
  await execute('UPDATE people SET ignored = 1 WHERE id = ?', [personId]);
}

export async function restorePerson(personId: string): Promise<void> {
  await execute('UPDATE people SET ignored = 0 WHERE id = ?', [personId]);
}

/** The faces stay unassigned until the next clustering. */
export async function unignoreFaces(faceIds: readonly string[]): Promise<void> {
  if (faceIds.length === 0) return;
  await execute(`UPDATE faces SET ignored = 0 WHERE id IN (${marks(faceIds)})`, faceIds);
}

/** Of faces of one photo with identical boxes, the later inserted ones and their vectors go. */
export async function deduplicateFaces(): Promise<number> {
  const rows = await query<{ id: string }>(
    'SELECT f.id FROM faces f WHERE f.rowid NOT IN ( SELECT MIN(rowid) FROM faces ' +
      'GROUP BY photo_path, bbox_x, bbox_y, bbox_w, bbox_h )',
    [],
    ['id'],
  );
  for (const { id } of rows) {
    await execute('DELETE FROM face_embeddings WHERE rowid = ?', [faceIdToRowid(id)]);
    await execute('DELETE FROM faces WHERE id = ?', [id]);
  }
  return rows.length;
}

/**
 * The face closest to the group's centroid, weighted by the square root of its box area; the
 * first of equal scores wins.
 */
export async function recalcRepresentativeFace(personId: string): Promise<void> {
  const faces = await query<{ id: string; embedding: string; bboxW: number; bboxH: number }>(
    'SELECT f.id, hex(f.embedding) as embedding, f.bbox_w, f.bbox_h FROM faces f ' +
      'WHERE f.person_id = ? AND f.ignored = 0 AND f.embedding IS NOT NULL',
    [personId],
    ['id', 'embedding', 'bboxW', 'bboxH'],
  );
  const first = faces[0];
  if (!first) return;
  if (faces.length === 1) return updateRepresentativeFace(personId, first.id);
  const vectors = faces.map((f) => hexToFloat32(f.embedding));
  const centroid = computeCentroid(vectors);
  let best = first;
  let bestScore = -Infinity;
  faces.forEach((face, i) => {
    const score =
      (1 - cosineDistance(vectors[i] as Float32Array, centroid)) *
      Math.sqrt(face.bboxW * face.bboxH);
    if (score > bestScore) {
      best = face;
      bestScore = score;
    }
  });
  await updateRepresentativeFace(personId, best.id);
}

// ---- Multi-statement writes. The unlocked forms are for code that already holds the lock.

async function namedPersonId(name: string): Promise<string | undefined> {
  const row = await queryOne<{ id: string }>(
    'SELECT id FROM people WHERE name = ? COLLATE NOCASE AND named = 1',
    [name],
    ['id'],
  );
  return row?.id;
}

async function mergePeopleUnlocked(targetId: string, sourceIds: readonly string[]): Promise<void> {
  // A target among the sources would delete the target and drop its faces out of every group.
  const sources = sourceIds.filter((id) => id !== targetId);
  if (sources.length === 0) return;
  await execute(`UPDATE faces SET person_id = ? WHERE person_id IN (${marks(sources)})`, [
    targetId,
    ...sources,
  ]);
  await execute(`DELETE FROM people WHERE id IN (${marks(sources)})`, sources);
}

async function deleteOrphanPeopleUnlocked(): Promise<number> {
  const rows = await query<{ id: string }>(
    'SELECT p.id FROM people p WHERE NOT EXISTS (SELECT 1 FROM faces f WHERE f.person_id = p.id)',
    [],
    ['id'],
  );
  const ids = rows.map((r) => r.id);
  if (ids.length === 0) return 0;
  await execute(`DELETE FROM people WHERE id IN (${marks(ids)})`, ids);
  return ids.length;
}

/** For clustering, which holds the lock for its whole run. */
export const unlocked = { deleteOrphanPeople: deleteOrphanPeopleUnlocked };

/** The sources' faces join the target and the source rows go; the target's avatar stays. */
export function mergePeople(targetId: string, sourceIds: readonly string[]): Promise<void> {
  return withFacesLock(() => mergePeopleUnlocked(targetId, sourceIds));
}

/** Groups without faces, named or not, ignored or not; resolves to how many went. */
export function deleteOrphanPeople(): Promise<number> {
  return withFacesLock(deleteOrphanPeopleUnlocked);
}

export function ungroupPerson(personId: string): Promise<void> {
  return withFacesLock(async () => {
    await execute('UPDATE faces SET person_id = NULL WHERE person_id = ?', [personId]);
    await execute('DELETE FROM people WHERE id = ?', [personId]);
  });
}

/** Dissolves the automatic groups that are not ignored; resolves to how many. */
export function ungroupUnnamedPeople(): Promise<number> {
  return withFacesLock(async () => {
    const rows = await query<{ id: string }>(
      'SELECT id FROM people WHERE named = 0 AND ignored = 0',
      [],
      ['id'],
    );
    const ids = rows.map((r) => r.id);
    if (ids.length === 0) return 0;
    await execute(`UPDATE faces SET person_id = NULL WHERE person_id IN (${marks(ids)})`, ids);
    await execute(`DELETE FROM people WHERE id IN (${marks(ids)})`, ids);
    return ids.length;
  });
}

/** Names the group of face `faceId`; resolves to the id of the group that now bears the name. */
export function nameGroup(faceId: string, name: string): Promise<string> {
  return withFacesLock(async () => {
    const face = await queryOne<{ personId: string | null }>(
      'SELECT person_id FROM faces WHERE id = ?',
      [faceId],
      ['personId'],
    );
    const source = face?.personId ?? undefined;
    const target = await namedPersonId(name);
    if (target !== undefined) {
      if (source === target) return target;
      if (source !== undefined) await mergePeopleUnlocked(target, [source]);
      else await execute('UPDATE faces SET person_id = ? WHERE id = ?', [target, faceId]);
      return target;
    }
    if (source !== undefined) {
      await execute('UPDATE people SET name = ?, named = 1 WHERE id = ?', [name, source]);
      return source;
    }
    const id = crypto.randomUUID();
    await execute(
      'INSERT INTO people (id, name, representative_face_id, named) VALUES (?, ?, ?, 1)',
      [id, name, faceId],
    );
    await execute('UPDATE faces SET person_id = ? WHERE id = ?', [id, faceId]);
    return id;
  });
}

/**
 * Moves faces out of group `sourceId` into the user-named group `targetName` (made when there
 * is none); resolves to the target's id.
 */
export function moveFacesToPerson(
  faceIds: readonly string[],
  targetName: string,
  sourceId: string,
): Promise<string> {
  if (faceIds.length === 0) return Promise.resolve(sourceId);
  return withFacesLock(async () => {
    let target = await namedPersonId(targetName);
    if (target === undefined) {
      target = crypto.randomUUID();
      await execute(
        'INSERT INTO people (id, name, representative_face_id, named) VALUES (?, ?, ?, 1)',
        [target, targetName, faceIds[0] as string],
      );
    }
    await execute(`UPDATE faces SET person_id = ? WHERE id IN (${marks(faceIds)})`, [
      target,
      ...faceIds,
    ]);
    const source = await queryOne<{ repId: string | null }>(
      'SELECT representative_face_id as repId FROM people WHERE id = ?',
      [sourceId],
      ['repId'],
    );
    if (source?.repId != null && faceIds.includes(source.repId))
      await recalcRepresentativeFace(sourceId);
    await recalcRepresentativeFace(target);
    await deleteOrphanPeopleUnlocked();
    return target;
  });
}
