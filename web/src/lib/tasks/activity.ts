/** What the activity window and the header's logo show: the tasks and the folder sync. */
import type { ManagedTask } from './types';

/** A folder sync as the activity window lists it (read from the sync progress). */
export interface SyncActivity {
  readonly active: boolean;
  readonly folderName: string;
  /** The subfolder a deep sync is in, else empty. */
  readonly detail: string;
  readonly processed: number;
  readonly total: number;
}

export const FOLDER_SYNC_ROW = 'folder-sync';

/** Whether work runs: a running task or a folder sync in progress. */
export function isBusy(tasks: readonly ManagedTask[], sync: SyncActivity | undefined): boolean {
  return !!sync?.active || tasks.some((t) => t.state === 'running');
}

/** The row of a folder sync in progress, shaped as a running task; none when no sync runs. */
export function folderSyncRow(sync: SyncActivity | undefined): ManagedTask | undefined {
  if (!sync?.active) return undefined;
  const where =
    sync.detail && sync.detail !== sync.folderName
      ? `${sync.folderName} › ${sync.detail}`
      : sync.folderName;
  return {
    id: FOLDER_SYNC_ROW,
    label: 'Syncing Folder',
    state: 'running',
    progress: { processed: sync.processed, total: sync.total, detail: where },
    retryable: false,
    rate: 0,
    timeRemaining: 0,
  };
}

/**
 * The rows of the activity window, or none for its "All tasks complete" state: every task
 * (after the folder sync's row) while work runs or a task is in error.
 */
export function activityRows(
  tasks: readonly ManagedTask[],
  sync: SyncActivity | undefined,
): ManagedTask[] | undefined {
  const failed = tasks.some((t) => t.state === 'error');
  if (!isBusy(tasks, sync) && !failed) return undefined;
  const row = folderSyncRow(sync);
  return row ? [row, ...tasks] : [...tasks];
}
