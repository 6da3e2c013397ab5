/**
 * The long-lived objects the application's task manager owns: folder sync and watching (the
 * file watcher, the sync progress and the roots), the model manager and the photo analysis.
 * A part not yet built is stood in for by one that has nothing to do, so the manager, its two
 * tasks and `useTasks` behave the same for every page either way.
 */
import { ModelManager } from '$lib/ai/ModelManager.svelte';
import { queryPhotoAiInfo } from '$lib/ai/results';
import type { PreferencesManager } from '$lib/preferences';
import { RootManager } from '$lib/roots';
import type { AppTaskParts, TaskFn } from '$lib/tasks';
import { FileWatcher } from '$lib/tasks/FileWatcher';
import { SyncProgress } from '$lib/tasks/SyncProgress.svelte';

/** A task body with no work of its own: it idles until the poll interval or a wake. */
const idleTask: TaskFn = async function* () {
  for (;;) yield;
};

export type KorvoTaskParts = AppTaskParts<FileWatcher, ModelManager, SyncProgress, RootManager>;

/** Created once, with the application's preferences. */
export function createTaskParts(preferences: PreferencesManager): KorvoTaskParts {
  const fileWatcher = new FileWatcher();
  const syncProgress = new SyncProgress();
  return {
    fileWatcher,
    syncProgress,
    rootManager: new RootManager(syncProgress, fileWatcher, preferences),
    modelManager: new ModelManager(),
    visionTask: idleTask,
    queryPhotoAiInfo,
  };
}
