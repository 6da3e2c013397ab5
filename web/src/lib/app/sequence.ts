/**
 * The start-up order, independent of the modules it starts so that the order itself can be
 * tested. The first three steps publish contexts and must run synchronously, while the root
 * layout is being created; everything after the first await is too late for `setContext`.
 */

export interface StartupPreferences {
  init(): Promise<void>;
}

export interface StartupTasks {
  init(signal: AbortSignal): unknown;
}

export interface StartupSteps<P extends StartupPreferences, T extends StartupTasks> {
  createPreferences(): P;
  /** Publishes the folder tree; it reads the expanded folders once the preferences are loaded. */
  createFolderTree?(preferences: P): unknown;
  createTasks(preferences: P): T;
  migrateDatabase(): Promise<unknown>;
  /** Must never reject; it is not awaited. */
  checkForUpdate(): Promise<void>;
}

export function runStartup<P extends StartupPreferences, T extends StartupTasks>(
  steps: StartupSteps<P, T>,
  signal: AbortSignal,
): Promise<void> {
  let preferences: P;
  let tasks: T;
  try {
    preferences = steps.createPreferences();
    steps.createFolderTree?.(preferences);
    tasks = steps.createTasks(preferences);
  } catch (e) {
    return Promise.reject(e);
  }
  return (async () => {
    await preferences.init();
    await steps.migrateDatabase();
    // A layout torn down meanwhile gets no background work started on its behalf.
    if (signal.aborted) return;
    await tasks.init(signal);
    if (signal.aborted) return;
    void steps.checkForUpdate();
  })();
}
