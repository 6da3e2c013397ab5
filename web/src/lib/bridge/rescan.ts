import { invoke } from './transport';
import type { DirReading } from './types';

/**
 * Reads the directories for the rescan: first their stored rows by `sql` (bound to the JSON
 * array of `dirs`; columns parent path, path, modification time, size, folder flag), then each
 * listing, compared where they lie; one reading per directory, in order.
 */
export function rescanReadDirs(dirs: readonly string[], sql: string): Promise<DirReading[]> {
  return invoke<DirReading[]>('rescan_read_dirs', { dirs, sql });
}
