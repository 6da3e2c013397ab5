/** EXIF enrichment of the sync's files: one call for many files, a few such calls at once. */
import { messageOf } from '@korvo/core';
import pLimit from 'p-limit';
import { extractExif, extractExifMany, type ExifData, type ExifOutcome } from '$lib/bridge';
import type { Item } from '$lib/db/photo-columns';
import type { Cancel } from './rows';

/**
 * Files whose EXIF one call reads, and such calls of a folder sync in flight together: the rows
 * and their order come out the same however the reads are grouped. A folder's first call is
 * short, so its first rows are written at once.
 */
export const EXIF_BATCH = 100;
export const EXIF_FIRST_BATCH = 10;
export const EXIF_BATCHES_IN_FLIGHT = 4;
/**
 * EXIF reads of single files in flight together: each is a round trip that mostly waits, and the
 * rows and their order come out the same however many overlap.
 */
export const EXIF_READS_IN_FLIGHT = 16;

/** The model alone when it already names the make, else both; nothing when neither is known. */
export function cameraName(make: string | null, model: string | null): string | undefined {
  const m = make ?? '';
  const n = model ?? '';
  if (!m && !n) return undefined;
  return n.toLowerCase().startsWith(m.toLowerCase()) ? n : `${m} ${n}`.trim();
}

/** The item with the EXIF values that are present; the item's own values stay otherwise. */
export function applyExif(item: Item, exif: ExifData): Item {
  const out: Item = { ...item };
  if (exif.width !== null) out.width = exif.width;
  if (exif.height !== null) out.height = exif.height;
  if (exif.takenAt !== null) out.takenAt = exif.takenAt;
  if (exif.takenAtOffset !== null) out.takenAtOffset = exif.takenAtOffset;
  if (exif.latitude !== null) out.latitude = exif.latitude;
  if (exif.longitude !== null) out.longitude = exif.longitude;
  const camera = cameraName(exif.cameraMake, exif.cameraModel);
  if (camera !== undefined) out.camera = camera;
  return out;
}

const readsExif = (item: Item) => !item.isFolder && !!item.mimeType?.startsWith('image/');

/**
 * The modification time of a row whose file could not be read: no file has it, so every
 * comparison with a listing (here and in the native start-up rescan) finds the row changed, and
 * the next event, listing, reconciliation or start reads the file again.
 */
export const UNREAD_TIME = '';

/** Whether a row stands for a file that could not be read: it says nothing of the file yet. */
export const isUnread = (row: { modifiedAt: string | null }) => row.modifiedAt === UNREAD_TIME;

// The reader takes damaged or missing EXIF as no data, so a failure is always the file that
// could not be reached (gone, not readable for now, an I/O error, a time-out): one that can
// pass. Its row claims no size or time, and the file is read again when next seen.
function exifFailed(item: Item, reason: string): Item {
  console.warn(`[sync] EXIF extraction failed for ${item.filename}: ${reason}`);
  const out = { ...item, modifiedAt: UNREAD_TIME };
  delete out.size;
  return out;
}

/** A copy of the item with its EXIF fields filled (images only); never fails. */
export async function enrichItem(item: Item): Promise<Item> {
  if (!readsExif(item)) return { ...item };
  try {
    return applyExif(item, await extractExif(item.path));
  } catch (e) {
    return exifFailed(item, messageOf(e));
  }
}

/**
 * `enrichItem` of each item, in order, with one EXIF call for all the images among them. Should
 * that call fail as a whole, each image is read alone, so every item still ends as `enrichItem`
 * leaves it.
 */
export async function enrichItems(items: readonly Item[]): Promise<Item[]> {
  const images = items.filter(readsExif);
  let outcomes: ExifOutcome[] | undefined;
  if (images.length > 0) {
    try {
      outcomes = await extractExifMany(images.map((item) => item.path));
    } catch {
      outcomes = undefined;
    }
    if (outcomes?.length !== images.length) {
      const limit = pLimit(EXIF_READS_IN_FLIGHT);
      return Promise.all(items.map((item) => limit(() => enrichItem(item))));
    }
  }
  let next = 0;
  return items.map((item) => {
    if (!readsExif(item)) return { ...item };
    const outcome = (outcomes as ExifOutcome[])[next++] as ExifOutcome;
    return outcome.ok ? applyExif(item, outcome.value) : exifFailed(item, outcome.error);
  });
}

/**
 * The added files in the groups their EXIF is read in: full ones, after a short one when the
 * first rows are awaited.
 */
function exifGroups(files: readonly Item[], shortFirst: boolean): Item[][] {
  const groups: Item[][] = [];
  for (let start = 0; start < files.length;) {
    const size = start === 0 && shortFirst ? EXIF_FIRST_BATCH : EXIF_BATCH;
    groups.push(files.slice(start, start + size));
    start += size;
  }
  return groups;
}

/** Starts enriching the files, a group per call and a few calls at once; never rejects. */
export function startEnriching(
  files: readonly Item[],
  shortFirst: boolean,
  cancel: Cancel,
): Promise<Item[]>[] {
  const limit = pLimit(EXIF_BATCHES_IN_FLIGHT);
  return exifGroups(files, shortFirst).map((group) =>
    limit(() => (cancel?.aborted ? Promise.resolve([]) : enrichItems(group))),
  );
}
/** Each item's enrichment, a group of them to an EXIF call; a cancelled one keeps the item. */
export function enrichEach(items: readonly Item[], cancel: Cancel): Promise<Item>[] {
  const groups = startEnriching(items, false, cancel);
  return items.map((item, k) =>
    (groups[Math.floor(k / EXIF_BATCH)] as Promise<Item[]>).then(
      (enriched) => enriched[k % EXIF_BATCH] ?? item,
    ),
  );
}
