/** The listing of one folder, as the browse view shows it. */
import { ITEMS_MAX } from '$lib/app/config';
import { query } from '$lib/db/client';
import { mapPhotoRow, PHOTO_COLUMNS, PHOTO_SELECT, type PhotoRowRaw } from '$lib/db/photo-columns';
import type { QueryResult } from './types';

const FOLDER_SQL =
  `SELECT ${PHOTO_SELECT} FROM photos p WHERE p.parent_path = ? ` +
  'ORDER BY p.is_folder DESC, p.filename COLLATE NOCASE ASC LIMIT ?';

/** The folder's children, folders first, then names regardless of ASCII case; cut at the cap. */
export async function queryFolder(path: string): Promise<QueryResult> {
  const rows = await query<PhotoRowRaw>(FOLDER_SQL, [path, ITEMS_MAX + 1], PHOTO_COLUMNS);
  const result = cutToLimit(rows.map(mapPhotoRow));
  const photos = result.items.reduce((n, item) => (item.isFolder ? n : n + 1), 0);
  console.log(
    `[browse] query returned ${result.items.length} items (${photos} photos) for folder=${path}`,
  );
  return result;
}

/** Runs the folder's query and drops the result: warms the database's page cache on hover. */
export async function prefetchFolder(path: string): Promise<void> {
  await queryFolder(path);
}

/** The first `ITEMS_MAX` items, and whether there were more. */
export function cutToLimit<T>(items: T[]): { items: T[]; incomplete: boolean } {
  if (items.length <= ITEMS_MAX) return { items, incomplete: false };
  return { items: items.slice(0, ITEMS_MAX), incomplete: true };
}
