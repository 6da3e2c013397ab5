/** The front end's start-up, run once by the root layout. */
// Imported first: it installs the entry point through which the native side delivers events.
import '$lib/bridge';
import { configureMapLoader } from '$lib/components/sections/map';
import { initDatabase } from '$lib/db/migrations';
import { createFolderTreeContext } from '$lib/navigation/folder-tree.svelte';
import { captureHistoryStart } from '$lib/navigation/history';
import * as updater from '$lib/platform/updater';
import { relaunch } from '$lib/platform/process';
import { createPreferencesContext } from '$lib/preferences';
import { createTasksContext } from '$lib/tasks';
import { runStartup } from './sequence';
import { markEntered } from './root-redirect';
import { createTaskParts } from './task-parts';
import { checkForUpdate } from './update';

/**
 * Publishes the preferences, the folder tree and the task manager to the component tree
 * (synchronously, so the caller must be a component being created), then loads the
 * preferences, migrates the library, starts the background tasks and fires the update check.
 */
export function init(signal: AbortSignal): Promise<void> {
  configureMapLoader();
  captureHistoryStart();
  const started = runStartup(
    {
      createPreferences: createPreferencesContext,
      createFolderTree: (preferences) => createFolderTreeContext(preferences),
      createTasks: (preferences) => createTasksContext(preferences, createTaskParts(preferences)),
      migrateDatabase: initDatabase,
      checkForUpdate: () => checkForUpdate({ check: updater.check, relaunch }),
    },
    signal,
  );
  // A window that opens at "/" has its first page chosen by that route's redirect.
  started
    .then(() => {
      if (location.pathname !== '/') markEntered();
    })
    .catch(() => {});
  return started;
}
