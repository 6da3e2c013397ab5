/** One directory listing with each file's status and MIME type. */
import { mimeFromExtension } from '$lib/items/mime-map';
import { readDir, stat } from '$lib/platform/fs-plugin';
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

async function fileEntry(path: string, filename: string): Promise<ScanEntry> {
  const entry: ScanEntry = { path, filename, isFolder: false };
  try {
    const info = await stat(path);
    entry.size = info.size;
    entry.modifiedAt = isoTime(info.mtime);
  } catch {
    // Kept without size and time: the file is still there to be listed.
  }
  const mimeType = mimeFromExtension(filename);
  if (mimeType !== undefined) entry.mimeType = mimeType;
  return entry;
}

/**
 * The visible folders and regular files of one directory, not recursively: folders first, then
 * by name. Hidden names (a leading ".") and anything else (symbolic links, devices) are left
 * out. Status reads go one file at a time. Rejects with the plugin's error when the directory
 * cannot be listed.
 */
export async function scanDirectory(path: string): Promise<ScanEntry[]> {
  const listed = await readDir(path);
  const entries: ScanEntry[] = [];
  for (const { name, isDirectory, isFile } of listed) {
    if (name.startsWith('.')) continue;
    const entryPath = joinPath(path, name);
    if (isDirectory) entries.push({ path: entryPath, filename: name, isFolder: true });
    else if (isFile) entries.push(await fileEntry(entryPath, name));
  }
  return entries.sort(
    (a, b) => Number(b.isFolder) - Number(a.isFolder) || collator.compare(a.filename, b.filename),
  );
}
