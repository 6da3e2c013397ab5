export { TaskManager } from './TaskManager.svelte';
export {
  AppTaskManager,
  FILE_WATCHER_TASK,
  VISION_TASK,
  createTasksContext,
  useTasks,
  type AppTaskParts,
  type FileWatcherPart,
  type ModelManagerPart,
} from './AppTaskManager.svelte';
export {
  createRateEstimator,
  type RateEstimatorOptions,
  type ReactiveRate,
} from './rate-estimator.svelte';
export { getCachedAiInfo, type CachedAiInfo, type PhotoAiInfo } from './insights-task';
export { default as ActivityModal } from './ActivityModal.svelte';
export { default as ActivityRow } from './ActivityRow.svelte';
export type * from './types';
