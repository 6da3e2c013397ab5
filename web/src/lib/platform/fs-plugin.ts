/**
 * File-system access through the window shell, within its scope: the application data and
 * resource folders and the folders the user picked. Paths are absolute.
 */
import { invoke } from '$lib/bridge';
import { base64ToBytes } from './base64';

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  /** Symbolic links are reported as such and never followed. */
  isSymlink: boolean;
}

export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: Date | null;
  atime: Date | null;
  mode: number;
  readonly: boolean;
}

interface RawFileInfo extends Omit<FileInfo, 'mtime' | 'atime'> {
  mtime: number | null;
  atime: number | null;
}

const toDate = (ms: number | null | undefined) => (typeof ms === 'number' ? new Date(ms) : null);

/** Whether an entry exists at the path (a dangling symlink counts). */
export function exists(path: string): Promise<boolean> {
  return invoke<boolean>('plugin:fs|exists', { path });
}

/** The entries of one folder, not recursively; names that are not UTF-8 are left out. */
export function readDir(path: string): Promise<DirEntry[]> {
  return invoke<DirEntry[]>('plugin:fs|read_dir', { path });
}

/** A listed entry with, for a regular file, its own size and modification time. */
export interface DirEntryWithStatus extends DirEntry {
  /** Bytes; absent when the file's status could not be read. */
  size?: number;
  /** Milliseconds since the epoch; absent with `size`. */
  mtime?: number;
}

/** `readDir` whose files carry their status, read beside the listing in the same call. */
export function readDirWithStatus(path: string): Promise<DirEntryWithStatus[]> {
  return invoke<DirEntryWithStatus[]>('plugin:fs|read_dir', { path, status: true });
}

/** The status of the entry at the path, following symlinks. */
export async function stat(path: string): Promise<FileInfo> {
  const raw = await invoke<RawFileInfo>('plugin:fs|stat', { path });
  return { ...raw, mtime: toDate(raw.mtime), atime: toDate(raw.atime) };
}

/** The status of the entry itself: a symlink is reported as one, never followed. */
export async function lstat(path: string): Promise<FileInfo> {
  const raw = await invoke<RawFileInfo>('plugin:fs|lstat', { path });
  return { ...raw, mtime: toDate(raw.mtime), atime: toDate(raw.atime) };
}

/** The whole file. */
export async function readFile(path: string): Promise<Uint8Array> {
  return base64ToBytes(await invoke<string>('plugin:fs|read_file', { path }));
}

/** Renames; never replaces an existing entry (the call rejects instead). */
export async function rename(oldPath: string, newPath: string): Promise<void> {
  await invoke('plugin:fs|rename', { oldPath, newPath });
}
