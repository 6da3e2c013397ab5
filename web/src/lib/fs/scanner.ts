/** One directory listing with each file's status and MIME type. */
import { mimeFromExtension } from '$lib/items/mime-map';
import { readDirWithStatus, type DirEntryWithStatus } from '$lib/platform/fs-plugin';
import { joinPath } from './paths';

export interface ScanEntry {
  /** The listed directory's path, "/" and the entry's name. */
  path: string;
  filename: string;
  isFolder: boolean;
  /** Bytes; absent for folders and when the status cannot be read. */
  size?: number;
  /** UTC ISO 8601 with milliseconds; absent for folders, unread status or no usable time. */
  modifiedAt?: string;
  /** From the name; absent for folders. */
  mimeType?: string;
}

// Letters that differ only in case or accents are equal, so the stable sort keeps their order.
const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** The standard UTC form, or nothing for a time outside the years 0000-9999 or none at all. */
export function isoTime(time: Date | null): string | undefined {
  if (!time || Number.isNaN(time.getTime())) return undefined;
  const text = time.toISOString();
  return /^\d{4}-/.test(text) ? text : undefined;
}

/** The `modifiedAt` a listed file's status gives its scanned entry. */
function listedTime({ size, mtime }: DirEntryWithStatus): string | undefined {
  if (typeof size !== 'number') return undefined;
  return isoTime(typeof mtime === 'number' ? new Date(mtime) : null);
}

/** Whether a listed entry becomes a scanned one: visible, and a folder or a regular file. */
function isScanned({ name, isDirectory, isFile }: DirEntryWithStatus): boolean {
  return !name.startsWith('.') && (isDirectory || isFile);
}

/**
 * The scanned entries of a directory's listing (`readDirWithStatus`): its visible folders and
 * regular files, folders first, then by name. Hidden names (a leading ".") and anything else
 * (symbolic links, devices) are left out; a file whose status could not be read keeps its entry
 * without size and time.
 */
export function scanEntries(path: string, listed: readonly DirEntryWithStatus[]): ScanEntry[] {
  const entries: ScanEntry[] = [];
  for (const listedEntry of listed) {
    if (!isScanned(listedEntry)) continue;
    const { name, isDirectory, size } = listedEntry;
    const entryPath = joinPath(path, name);
    if (isDirectory) {
      entries.push({ path: entryPath, filename: name, isFolder: true });
    } else {
      const entry: ScanEntry = { path: entryPath, filename: name, isFolder: false };
      if (typeof size === 'number') {
        entry.size = size;
        const modifiedAt = listedTime(listedEntry);
        if (modifiedAt !== undefined) entry.modifiedAt = modifiedAt;
      }
      const mimeType = mimeFromExtension(name);
      if (mimeType !== undefined) entry.mimeType = mimeType;
      entries.push(entry);
    }
  }
  return entries.sort(
    (a, b) => Number(b.isFolder) - Number(a.isFolder) || collator.compare(a.filename, b.filename),
  );
}

/**
 * The visible folders and regular files of one directory, not recursively (`scanEntries`). Each
 * file's status comes with the listing, in one call. Rejects with the plugin's error when the
 * directory cannot be listed.
 */
export async function scanDirectory(path: string): Promise<ScanEntry[]> {
  return scanEntries(path, await readDirWithStatus(path));
}
