import { untrack } from 'svelte';
import { RateEstimator, messageOf } from '@korvo/core';
import type {
  ManagedTask,
  Progress,
  TaskError,
  TaskFn,
  TaskRegistration,
  TaskState,
  Yield,
} from './types';

const RATE_WINDOW_MS = 15_000;
const SAMPLE_EVERY_MS = 1000;

/** What the interface observes of a task. */
interface TaskRecord {
  id: string;
  label: string;
  state: TaskState;
  progress: Progress;
  error: string | undefined;
  retryable: boolean;
  rate: number;
  timeRemaining: number;
}

/** What only the manager sees: timers, controllers and the generator stay out of `$state`. */
interface TaskRuntime {
  pollInterval: number;
  fn: TaskFn;
  params: unknown;
  paramsGetter: (() => unknown) | undefined;
  enabled: (() => boolean) | undefined;
  record: TaskRecord;
  estimator: RateEstimator;
  /** The processed count of the last sample. */
  sampled: number;
  sampler: ReturnType<typeof setInterval> | undefined;
  controller: AbortController | undefined;
  wake: (() => void) | undefined;
  gen: AsyncGenerator<Yield, void, void> | undefined;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

/**
 * Runs background tasks written as asynchronous generators: each yield tells the manager what
 * happened and what to do next. Tasks with an enabling condition start and stop by themselves.
 */
export class TaskManager {
  #records = $state<TaskRecord[]>([]);
  #runtimes = new Map<string, TaskRuntime>();
  // Bumped by `register`, so that the enabling watcher also sees tasks added after it first ran.
  #registrations = $state(0);
  #disposeWatcher: (() => void) | undefined;

  constructor() {
    this.#disposeWatcher = $effect.root(() => {
      $effect(() => this.#applyConditions());
    });
  }

  register<P>(registration: TaskRegistration<P>): void {
    const { id } = registration;
    if (this.#runtimes.has(id)) {
      console.warn(`[TaskManager] Task "${id}" already registered`);
      return;
    }
    this.#records.push({
      id,
      label: registration.label,
      state: registration.enabled ? 'disabled' : 'pending',
      progress: { processed: 0, total: 0 },
      error: undefined,
      retryable: false,
      rate: 0,
      timeRemaining: 0,
    });
    const paramsGetter = registration.params as (() => unknown) | undefined;
    this.#runtimes.set(id, {
      pollInterval: registration.pollInterval,
      fn: registration.fn as TaskFn,
      params: paramsGetter?.(),
      paramsGetter,
      enabled: registration.enabled,
      // The proxied record, so that writes through it are observed.
      record: this.#records[this.#records.length - 1] as TaskRecord,
      estimator: new RateEstimator(RATE_WINDOW_MS),
      sampled: 0,
      sampler: undefined,
      controller: undefined,
      wake: undefined,
      gen: undefined,
    });
    this.#registrations++;
  }

  /** Starts a new run unless the task is already running or idle. */
  start(id: string): void {
    const rt = this.#runtimes.get(id);
    if (!rt || rt.record.state === 'running' || rt.record.state === 'idle') return;
    this.#startRun(rt);
  }

  stop(id: string): void {
    this.#abortInto(id, 'stopped');
  }

  pause(id: string): void {
    this.#abortInto(id, 'paused');
  }

  /** Starts a fresh run of a paused task; nothing continues where it paused. */
  resume(id: string): void {
    const rt = this.#runtimes.get(id);
    if (rt?.record.state === 'paused') this.#startRun(rt);
  }

  retry(id: string): void {
    const rt = this.#runtimes.get(id);
    if (rt?.record.state === 'error') this.#startRun(rt);
  }

  /** Ends the task's current sleep at once; a wake while it works is not remembered. */
  wake(id: string): void {
    this.#runtimes.get(id)?.wake?.();
  }

  isRunning(id: string): boolean {
    return this.#runtimes.get(id)?.record.state === 'running';
  }

  /** Aborts every run and stops starting tasks by themselves; states stay as they are. */
  destroy(): void {
    this.#disposeWatcher?.();
    this.#disposeWatcher = undefined;
    for (const rt of this.#runtimes.values()) this.#abort(rt);
  }

  get tasks(): ManagedTask[] {
    return this.#records.map((r) => {
      const task: ManagedTask = {
        id: r.id,
        label: r.label,
        state: r.state,
        progress: { ...r.progress },
        retryable: r.retryable,
        rate: r.rate,
        timeRemaining: r.timeRemaining,
      };
      if (r.error !== undefined) task.error = r.error;
      return task;
    });
  }

  /** Whether any task is "running" ("idle" does not count). */
  get running(): boolean {
    return this.#records.some((r) => r.state === 'running');
  }

  // Reads only the conditions (and the registration count); acting on them is untracked, or the
  // state changes it makes would run it again.
  #applyConditions(): void {
    void this.#registrations;
    const decisions: [TaskRuntime, boolean][] = [];
    for (const rt of this.#runtimes.values()) if (rt.enabled) decisions.push([rt, rt.enabled()]);
    untrack(() => {
      for (const [rt, on] of decisions) {
        if (on && rt.record.state === 'disabled') {
          this.#startRun(rt);
        } else if (!on && rt.record.state !== 'disabled') {
          // Stopped, and shown as "Off" until the condition holds again.
          this.#abort(rt);
          rt.record.state = 'disabled';
        }
      }
    });
  }

  #abortInto(id: string, state: TaskState): void {
    const rt = this.#runtimes.get(id);
    if (!rt) return;
    this.#abort(rt);
    rt.record.state = state;
  }

  #startRun(rt: TaskRuntime): void {
    this.#abort(rt);
    if (rt.paramsGetter) rt.params = rt.paramsGetter();
    const record = rt.record;
    record.error = undefined;
    record.retryable = false;
    record.progress = { processed: 0, total: 0 };
    rt.estimator.reset();
    rt.sampled = 0;
    record.rate = 0;
    record.timeRemaining = 0;

    const controller = new AbortController();
    let gen: AsyncGenerator<Yield, void, void>;
    try {
      gen = rt.fn(rt.params, controller.signal);
    } catch (e) {
      record.error = messageOf(e);
      record.state = 'error';
      return;
    }
    rt.controller = controller;
    rt.gen = gen;
    record.state = 'running';
    this.#startSampling(rt);
    void this.#consume(rt, gen, controller.signal);
  }

  #abort(rt: TaskRuntime): void {
    rt.controller?.abort();
    rt.controller = undefined;
    const wake = rt.wake;
    rt.wake = undefined;
    wake?.();
    const gen = rt.gen;
    rt.gen = undefined;
    // Not awaited: a generator inside an await only finishes when it next reaches a yield.
    gen?.return(undefined).catch(() => {});
    this.#stopSampling(rt);
  }

  async #consume(
    rt: TaskRuntime,
    gen: AsyncGenerator<Yield, void, void>,
    signal: AbortSignal,
  ): Promise<void> {
    const record = rt.record;
    try {
      for (;;) {
        if (signal.aborted) break;
        const step = await gen.next();
        // An aborted run (stopped, or superseded by a newer one) touches nothing any more.
        if (signal.aborted) break;
        if (step.done) {
          record.state = 'stopped';
          break;
        }
        if (!(await this.#handle(rt, step.value, signal))) break;
      }
    } catch (e) {
      if (!signal.aborted) {
        record.error = messageOf(e);
        record.retryable = false;
        record.state = 'error';
      }
    } finally {
      if (rt.gen === gen) {
        this.#stopSampling(rt);
        rt.gen = undefined;
      }
    }
  }

  /** Applies one yielded value; false when the consumer should end. */
  async #handle(rt: TaskRuntime, value: Yield, signal: AbortSignal): Promise<boolean> {
    const record = rt.record;
    if (value === undefined) {
      record.state = 'idle';
      this.#stopSampling(rt);
      await this.#sleep(rt, rt.pollInterval, signal);
      if (!signal.aborted && record.state === 'idle') {
        record.state = 'running';
        this.#startSampling(rt);
      }
      return true;
    }
    if (value === false) {
      record.state = 'stopped';
      this.#stopSampling(rt);
      return false;
    }
    if (typeof value === 'number') {
      await this.#sleep(rt, value, signal);
      return true;
    }
    if (typeof value === 'string') {
      record.progress = { ...record.progress, detail: value };
      record.state = 'running';
      return true;
    }
    // `'error' in null` would throw, and null is an object: test for a real object first.
    if (isObject(value) && 'error' in value) {
      const error = value.error;
      record.error =
        error === undefined ? undefined : typeof error === 'string' ? error : messageOf(error);
      record.retryable = (value as Partial<TaskError>).retryable === true;
      record.state = 'error';
      this.#stopSampling(rt);
      return false;
    }
    if (isObject(value)) record.progress = mergeProgress(record.progress, value);
    record.state = 'running';
    return true;
  }

  /** Waits for the first of: `ms` elapsed, a wake, the abort. */
  #sleep(rt: TaskRuntime, ms: number, signal: AbortSignal): Promise<void> {
    if (signal.aborted) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        signal.removeEventListener('abort', done);
        if (rt.wake === done) rt.wake = undefined;
        resolve();
      };
      const timer = setTimeout(done, Math.max(0, ms));
      signal.addEventListener('abort', done);
      rt.wake = done;
    });
  }

  #startSampling(rt: TaskRuntime): void {
    if (rt.sampler !== undefined) return;
    rt.sampler = setInterval(() => {
      const { processed, total } = rt.record.progress;
      // A count that went back is a new cycle of the task's work: its rate is measured afresh.
      if (processed < rt.sampled) rt.estimator.reset();
      rt.sampled = processed;
      rt.estimator.record(processed);
      rt.record.rate = rt.estimator.rate;
      rt.record.timeRemaining = rt.estimator.remaining(processed, total);
    }, SAMPLE_EVERY_MS);
  }

  #stopSampling(rt: TaskRuntime): void {
    if (rt.sampler !== undefined) clearInterval(rt.sampler);
    rt.sampler = undefined;
    rt.record.rate = 0;
    rt.record.timeRemaining = 0;
  }
}

/**
 * Copies a yielded object over the progress; a member present without a value clears it (the
 * counts then go back to 0, so they stay numbers).
 */
function mergeProgress(progress: Progress, update: Record<string, unknown>): Progress {
  const next: Record<string, unknown> = { ...progress };
  for (const [key, value] of Object.entries(update)) {
    if (value !== undefined) next[key] = value;
    else if (key === 'processed' || key === 'total') next[key] = 0;
    else delete next[key];
  }
  return next as unknown as Progress;
}
