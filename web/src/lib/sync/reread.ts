/**
 * Brings the rows stored by earlier versions up to date with what the photos say now (their
 * dimensions as shown, positions once unreadable), once per library and in the background: a
 * few photos per step, between the watcher's drains. The analysis stays: the content is the
 * same. A photo that cannot be read keeps its row as it is; the sync sees to its file.
 */
import { extractExifMany, type ExifData } from '$lib/bridge';
import { execute, query } from '$lib/db/client';
import { isRecorded, record, STORED_PHOTOS_REREAD } from '$lib/db/migrations';
import type { Item } from '$lib/db/photo-columns';
import { applyExif, isUnread } from './exif';

/** Photos one step reads: one EXIF call, and a step short enough not to hold up a drain. */
export const REREAD_STEP = 100;

interface StoredFacts {
  id: number;
  path: string;
  size: number | null;
  modifiedAt: string | null;
  width: number | null;
  height: number | null;
  takenAt: string | null;
  takenAtOffset: number | null;
  camera: string | null;
  latitude: number | null;
  longitude: number | null;
}

const FACTS = [
  'width',
  'height',
  'takenAt',
  'takenAtOffset',
  'camera',
  'latitude',
  'longitude',
] as const;

const NEXT_PHOTOS =
  'SELECT rowid, path, size, modified_at, width, height, taken_at, taken_at_offset, camera, ' +
  "latitude, longitude FROM photos WHERE rowid > ? AND is_folder = 0 AND substr(mime_type, 1, 6) = 'image/' " +
  'ORDER BY rowid LIMIT ?';

// The status is the one the facts were read against: a row rewritten meanwhile is not matched.
const WRITE_FACTS =
  'UPDATE photos SET width = ?, height = ?, taken_at = ?, taken_at_offset = ?, camera = ?, ' +
  'latitude = ?, longitude = ? WHERE path = ? AND size IS ? AND modified_at IS ?';

/** The facts a full write of the row would store from this read. */
function factsOf(row: StoredFacts, exif: ExifData): Pick<Item, (typeof FACTS)[number]> {
  return applyExif({ path: row.path, filename: '', isFolder: false }, exif);
}

/** Where the pass stands: the last row id it looked at, or done. */
export class StoredPhotosReread {
  #after = 0;
  #done: boolean | undefined;
  #step: number;

  constructor(step = REREAD_STEP) {
    this.#step = step;
  }

  get done(): boolean {
    return this.#done === true;
  }

  /** Reads the next photos and writes the facts that differ; answers whether the pass is done. */
  async step(): Promise<boolean> {
    this.#done ??= await isRecorded(STORED_PHOTOS_REREAD);
    if (this.#done) return true;
    const rows = await query<StoredFacts>(
      NEXT_PHOTOS,
      [this.#after, this.#step],
      ['id', 'path', 'size', 'modifiedAt', ...FACTS],
    );
    if (rows.length === 0) {
      await record(STORED_PHOTOS_REREAD);
      this.#done = true;
      return true;
    }
    // Rows not read yet are read by the sync when it next sees their files.
    const read = rows.filter((row) => !isUnread(row) && row.size !== null);
    const outcomes = read.length > 0 ? await extractExifMany(read.map((row) => row.path)) : [];
    for (const [k, row] of read.entries()) {
      const outcome = outcomes[k];
      if (!outcome?.ok) continue;
      const facts = factsOf(row, outcome.value);
      const values = FACTS.map((name) => facts[name] ?? null);
      if (FACTS.every((name, i) => row[name] === values[i])) continue;
      await execute(WRITE_FACTS, [...values, row.path, row.size, row.modifiedAt]);
    }
    this.#after = (rows[rows.length - 1] as StoredFacts).id;
    return false;
  }
}
