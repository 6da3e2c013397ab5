/**
 * The long-lived objects the application's task manager owns: folder sync and watching (the
 * file watcher, the sync progress and the roots), the model manager and the photo analysis.
 */
import { ModelManager } from '$lib/ai/ModelManager.svelte';
import { queryPhotoAiInfo } from '$lib/ai/results';
import { visionTask } from '$lib/ai/vision-task';
import { messageOf } from '@korvo/core';
import type { PreferencesManager } from '$lib/preferences';
import { RootManager } from '$lib/roots';
import type { AppTaskParts } from '$lib/tasks';
import { FileWatcher } from '$lib/tasks/FileWatcher';
import { SyncProgress } from '$lib/tasks/SyncProgress.svelte';
import { toast } from '$lib/toast';
import { listenForStartFolders } from './start-folders';

export type KorvoTaskParts = AppTaskParts<FileWatcher, ModelManager, SyncProgress, RootManager>;

/** Created once, with the application's preferences. */
export function createTaskParts(preferences: PreferencesManager): KorvoTaskParts {
  const fileWatcher = new FileWatcher();
  const syncProgress = new SyncProgress();
  const rootManager = new RootManager(syncProgress, fileWatcher, preferences);
  listenForStartFolders((path) =>
    rootManager
      .openFolder(path)
      .catch((e: unknown) => toast.error(`Failed to open ${path}: ${messageOf(e)}`)),
  );
  return {
    fileWatcher,
    syncProgress,
    rootManager,
    modelManager: new ModelManager(),
    visionTask,
    queryPhotoAiInfo,
  };
}
