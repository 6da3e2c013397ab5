import { getContext, onDestroy, setContext, untrack } from 'svelte';
import { assert } from '@korvo/core';
import type { PreferencesManager } from '$lib/preferences';
import { getCachedAiInfo, type CachedAiInfo, type PhotoAiInfo } from './insights-task';
import { TaskManager } from './TaskManager.svelte';
import type { TaskFn } from './types';

export const FILE_WATCHER_TASK = 'file-watcher';
export const VISION_TASK = 'vision';

/** What the manager needs of the file watcher: the body of its task. */
export interface FileWatcherPart {
  createTaskFn(): TaskFn;
}

/** What the manager needs of the model manager: readiness (reactive) and the start-up check. */
export interface ModelManagerPart {
  readonly isReady: boolean;
  check(): Promise<unknown>;
}

/** The long-lived objects the application's manager owns, and the analysis task's body. */
export interface AppTaskParts<
  FW extends FileWatcherPart = FileWatcherPart,
  MM extends ModelManagerPart = ModelManagerPart,
  SP = unknown,
  RM = unknown,
> {
  fileWatcher: FW;
  syncProgress: SP;
  rootManager: RM;
  modelManager: MM;
  visionTask: TaskFn;
  queryPhotoAiInfo: (path: string) => Promise<PhotoAiInfo | undefined>;
}

/**
 * The application's task manager: the file-watcher task, started by `init`, and the analysis
 * task, which runs while on-device AI is on and the models are ready and is woken whenever the
 * file watcher makes progress.
 */
export class AppTaskManager<P extends AppTaskParts = AppTaskParts> extends TaskManager {
  readonly fileWatcher: P['fileWatcher'];
  readonly syncProgress: P['syncProgress'];
  readonly rootManager: P['rootManager'];
  readonly modelManager: P['modelManager'];
  #parts: P;
  #stopWakeChain: () => void;

  #watcherProcessed = $derived(
    this.tasks.find((t) => t.id === FILE_WATCHER_TASK)?.progress.processed ?? 0,
  );

  constructor(preferences: PreferencesManager, parts: P) {
    super();
    this.#parts = parts;
    this.fileWatcher = parts.fileWatcher;
    this.syncProgress = parts.syncProgress;
    this.rootManager = parts.rootManager;
    this.modelManager = parts.modelManager;

    this.register({
      id: FILE_WATCHER_TASK,
      label: 'Scanning Photos',
      pollInterval: 1000,
      fn: parts.fileWatcher.createTaskFn(),
    });
    this.register({
      id: VISION_TASK,
      label: 'Analyzing Photos',
      pollInterval: 5000,
      fn: parts.visionTask,
      enabled: () => preferences.get('aiEnabled') && parts.modelManager.isReady,
    });

    // New photos are analysed without waiting for the next poll (a wake is not remembered, so
    // this only helps while the analysis task sleeps).
    this.#stopWakeChain = $effect.root(() => {
      $effect(() => {
        void this.#watcherProcessed;
        untrack(() => this.wake(VISION_TASK));
      });
    });
  }

  /**
   * Called once the database is ready: starts the file watcher and the model check. The runs end
   * when `signal` does (the root layout is gone).
   */
  init(signal: AbortSignal): void {
    signal.addEventListener('abort', () => this.destroy(), { once: true });
    if (signal.aborted) return;
    this.start(FILE_WATCHER_TASK);
    this.modelManager.check().catch((e) => console.error('[TaskManager] model check failed:', e));
  }

  getCachedAiInfo(path: string): Promise<CachedAiInfo | undefined> {
    return getCachedAiInfo(path, this.#parts.queryPhotoAiInfo);
  }

  override destroy(): void {
    this.#stopWakeChain();
    this.#stopWakeChain = () => {};
    super.destroy();
  }
}

const KEY = Symbol('tasks');

/** Creates the application's task manager for the component tree; it ends with the component. */
export function createTasksContext<P extends AppTaskParts>(
  preferences: PreferencesManager,
  parts: P,
): AppTaskManager<P> {
  const manager = new AppTaskManager(preferences, parts);
  setContext(KEY, manager);
  onDestroy(() => manager.destroy());
  return manager;
}

export function useTasks<P extends AppTaskParts = AppTaskParts>(): AppTaskManager<P> {
  const manager = getContext<AppTaskManager<P> | undefined>(KEY);
  assert(manager, 'useTasks called outside the tasks context');
  return manager;
}
