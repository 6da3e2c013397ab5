/**
 * The analysis results store: the statements that clean up the vector rows of photos and faces.
 * The vector tables take part in no foreign key, so their rows go first, while the photos' row
 * ids and the faces' ids can still be looked up.
 */
import { execute, query } from '$lib/db/client';
import { belowCondition, subtreeCondition, type Condition } from '$lib/db/subtree';
import { faceIdToRowid } from '$lib/faces/embedding';

async function cleanupVectors(photos: (column: string) => Condition): Promise<void> {
  const rows = photos('path');
  const rowids = await query<{ rowid: number }>(
    `SELECT rowid FROM photos WHERE ${rows.sql}`,
    rows.params,
    ['rowid'],
  );
  for (const { rowid } of rowids)
    await execute('DELETE FROM photo_embeddings WHERE rowid = ?', [rowid]);

  const joined = photos('p.path');
  const faces = await query<{ id: string }>(
    `SELECT f.id FROM faces f INNER JOIN photos p ON p.path = f.photo_path WHERE ${joined.sql}`,
    joined.params,
    ['id'],
  );
  for (const { id } of faces)
    await execute('DELETE FROM face_embeddings WHERE rowid = ?', [faceIdToRowid(id)]);
}

/** The vector rows of a file or folder and of everything below it. */
export function cleanupVec0ForDelete(path: string): Promise<void> {
  return cleanupVectors((column) => subtreeCondition(path, column));
}

/** The vector rows of every photo below a root (the root's own row not included). */
export function cleanupVec0ForPathPrefix(rootPath: string): Promise<void> {
  return cleanupVectors((column) => belowCondition(rootPath, column));
}
