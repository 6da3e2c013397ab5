/**
 * The long-lived objects the application's task manager owns. Folder sync and watching, the
 * model manager and the photo analysis plug in here; until one of them is part of the
 * application, its place is taken by a part that has nothing to do, so the manager, its
 * two tasks and `useTasks` behave the same for every page either way.
 */
import { ModelManager } from '$lib/ai/ModelManager.svelte';
import { queryPhotoAiInfo } from '$lib/ai/results';
import type { AppTaskParts, TaskFn } from '$lib/tasks';

/** A task body with no work of its own: it idles until the poll interval or a wake. */
const idleTask: TaskFn = async function* () {
  for (;;) yield;
};

export function createTaskParts(): AppTaskParts {
  return {
    fileWatcher: { createTaskFn: () => idleTask },
    syncProgress: undefined,
    rootManager: undefined,
    modelManager: new ModelManager(),
    visionTask: idleTask,
    queryPhotoAiInfo,
  };
}
