/** A task's progress in its current run. */
export interface Progress {
  /** Items done so far (a task may keep it cumulative across its own cycles). */
  processed: number;
  /** Items expected; 0 means unknown. */
  total: number;
  detail?: string;
}

/** A yielded failure; `retryable` absent counts as false. */
export interface TaskError {
  error: string | undefined;
  retryable?: boolean;
}

/**
 * What a task yields: nothing (idle until the poll interval or a wake), false (stop), a number
 * (sleep that many ms), a text (progress detail), a `TaskError` (fail) or a partial `Progress`.
 * Never a promise: the generator would await it and the manager would never see it.
 */
export type Yield =
  undefined | void | boolean | null | number | string | TaskError | Partial<Progress>;

export type TaskFn<P = unknown> = (
  params: P,
  signal: AbortSignal,
) => AsyncGenerator<Yield, void, void>;

export type TaskState =
  'pending' | 'running' | 'idle' | 'paused' | 'stopped' | 'error' | 'disabled';

export interface TaskRegistration<P = unknown> {
  id: string;
  label: string;
  /** How long an idle yield waits, in ms. */
  pollInterval: number;
  fn: TaskFn<P>;
  /** Read at registration and again before every run. */
  params?: () => P;
  /** Enabling condition; its presence makes the task start out "disabled". */
  enabled?: () => boolean;
}

/** The read-only view of one task that the interface shows. */
export interface ManagedTask {
  id: string;
  label: string;
  state: TaskState;
  progress: Progress;
  error?: string;
  retryable: boolean;
  /** Items per second; 0 when unknown. */
  rate: number;
  /** Milliseconds; 0 when unknown. */
  timeRemaining: number;
}
