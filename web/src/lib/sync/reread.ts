/**
 * Brings the rows stored by earlier versions up to date with what the photos say now (their
 * dimensions as shown, positions once unreadable), once per library and in the background: a
 * few photos per step, between the watcher's drains. The analysis stays: the content is the
 * same. Its place is kept in the library, so a pass longer than one session goes on at the next
 * start. A photo that cannot be read now (its drive not plugged in, not readable for the user,
 * renamed since its row was read) keeps its row as it is and is tried again a minute later and
 * at each start; the pass is recorded as done only once every photo was read.
 */
import { extractExifMany, type ExifData } from '$lib/bridge';
import { execute, executeBatch, query, queryOne } from '$lib/db/client';
import { isRecorded, record, STORED_PHOTOS_REREAD } from '$lib/db/migrations';
import type { Item } from '$lib/db/photo-columns';
import { applyExif, isUnread } from './exif';

/** Photos one step reads: one EXIF call, and a step short enough not to hold up a drain. */
export const REREAD_STEP = 100;
/** How long photos that could not be read wait before they are tried again. */
export const REREAD_RETRY_MS = 60_000;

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

const SELECT_FACTS =
  'SELECT rowid, path, size, modified_at, width, height, taken_at, taken_at_offset, camera, ' +
  "latitude, longitude FROM photos WHERE is_folder = 0 AND substr(mime_type, 1, 6) = 'image/' ";
const NEXT_PHOTOS = `${SELECT_FACTS}AND rowid > ? ORDER BY rowid LIMIT ?`;
const THESE_PHOTOS = `${SELECT_FACTS}AND rowid IN (SELECT value FROM json_each(?)) ORDER BY rowid`;

// By row id, which a rename keeps; the status is the one the facts were read against, so a row
// rewritten meanwhile is not matched.
const WRITE_FACTS =
  'UPDATE photos SET width = ?, height = ?, taken_at = ?, taken_at_offset = ?, camera = ?, ' +
  'latitude = ?, longitude = ? WHERE rowid = ? AND size IS ? AND modified_at IS ?';

// The pass's place: the last row id the first round looked at (NULL once it reached the end),
// and the row ids of the photos it could not read yet (a JSON list).
const PLACE_TABLE =
  'CREATE TABLE IF NOT EXISTS _stored_photos_reread ' +
  '(id INTEGER PRIMARY KEY CHECK (id = 1), after INTEGER, unread TEXT NOT NULL)';
const READ_PLACE = 'SELECT after, unread FROM _stored_photos_reread WHERE id = 1';
const WRITE_PLACE =
  'INSERT OR REPLACE INTO _stored_photos_reread (id, after, unread) VALUES (1, ?, ?)';

/** The facts a full write of the row would store from this read. */
function factsOf(row: StoredFacts, exif: ExifData): Pick<Item, (typeof FACTS)[number]> {
  return applyExif({ path: row.path, filename: '', isFolder: false }, exif);
}

/** Where the pass stands: the last row id it looked at and the photos left to read, or done. */
export class StoredPhotosReread {
  #after: number | null = 0;
  #unread = new Set<number>();
  // The photos this round of tries has still to read again, and when the next round may start.
  #round: number[] = [];
  #retryAt = 0;
  #loaded = false;
  #done: boolean | undefined;
  #step: number;
  #now: () => number;

  constructor(step = REREAD_STEP, now: () => number = Date.now) {
    this.#step = step;
    this.#now = now;
  }

  get done(): boolean {
    return this.#done === true;
  }

  /** Reads the next photos and writes the facts that differ; answers whether the pass is done. */
  async step(): Promise<boolean> {
    this.#done ??= await isRecorded(STORED_PHOTOS_REREAD);
    if (this.#done) return true;
    if (!this.#loaded) await this.#load();
    if (this.#after !== null) {
      const rows = await query<StoredFacts>(
        NEXT_PHOTOS,
        [this.#after, this.#step],
        ['id', 'path', 'size', 'modifiedAt', ...FACTS],
      );
      if (rows.length > 0) {
        await this.#read(rows);
        this.#after = (rows[rows.length - 1] as StoredFacts).id;
      } else {
        // The first round is over: the photos it could not read wait their turn.
        this.#after = null;
        this.#retryAt = this.#now() + REREAD_RETRY_MS;
      }
      await this.#save();
      return false;
    }
    if (this.#unread.size === 0) {
      await record(STORED_PHOTOS_REREAD);
      await executeBatch('DROP TABLE IF EXISTS _stored_photos_reread');
      this.#done = true;
      return true;
    }
    if (this.#round.length === 0) {
      if (this.#now() < this.#retryAt) return false;
      this.#round = [...this.#unread].sort((a, b) => a - b);
    }
    const ids = this.#round.splice(0, this.#step);
    const rows = await query<StoredFacts>(
      THESE_PHOTOS,
      [JSON.stringify(ids)],
      ['id', 'path', 'size', 'modifiedAt', ...FACTS],
    );
    // A row gone meanwhile has no photo left to read.
    for (const id of ids) this.#unread.delete(id);
    await this.#read(rows);
    if (this.#round.length === 0) this.#retryAt = this.#now() + REREAD_RETRY_MS;
    await this.#save();
    return false;
  }

  /** Reads the rows' photos, writes the facts that differ and keeps those it could not read. */
  async #read(rows: readonly StoredFacts[]): Promise<void> {
    // Rows not read yet are read by the sync when it next sees their files.
    const read = rows.filter((row) => !isUnread(row) && row.size !== null);
    const outcomes = read.length > 0 ? await extractExifMany(read.map((row) => row.path)) : [];
    for (const [k, row] of read.entries()) {
      const outcome = outcomes[k];
      if (!outcome?.ok) {
        this.#unread.add(row.id);
        continue;
      }
      const facts = factsOf(row, outcome.value);
      const values = FACTS.map((name) => facts[name] ?? null);
      if (FACTS.every((name, i) => row[name] === values[i])) continue;
      await execute(WRITE_FACTS, [...values, row.id, row.size, row.modifiedAt]);
    }
  }

  async #load(): Promise<void> {
    await executeBatch(PLACE_TABLE);
    const place = await queryOne<{ after: number | null; unread: string }>(
      READ_PLACE,
      [],
      ['after', 'unread'],
    );
    if (place) {
      this.#after = place.after;
      const ids: unknown = JSON.parse(place.unread);
      if (Array.isArray(ids))
        for (const id of ids) if (Number.isSafeInteger(id)) this.#unread.add(id);
    }
    this.#loaded = true;
  }

  #save(): Promise<number> {
    return execute(WRITE_PLACE, [this.#after, JSON.stringify([...this.#unread])]);
  }
}
