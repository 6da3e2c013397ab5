/**
 * Test helpers for views that follow on-device AI: task-manager parts whose analysis task is
 * driven by the test, and replies of the real native side held back until released.
 */
import { setTransport, type Transport } from '$lib/bridge';
import { afterMicrotasks } from '$lib/bridge/testing';
import { ModelManager } from '$lib/ai/ModelManager.svelte';
import { createTaskParts } from '$lib/app/task-parts';
import { PreferencesManager } from '$lib/preferences';
import type { AppTaskParts, Progress, TaskFn } from '$lib/tasks';

export interface ScriptedAi {
  parts: AppTaskParts;
  models: ModelManager;
  /** Makes the analysis task report progress (it is "running" between reports). */
  progress(update: Partial<Progress>): void;
  /** Makes the analysis task go idle until its next report. */
  idle(): void;
  /** Whether a run of the analysis task is under way (started and not yet ended). */
  readonly active: boolean;
}

/** The application's parts with an analysis task that does what the test tells it. */
export function scriptedAi(ready = true, models = new ModelManager()): ScriptedAi {
  if (ready) models.state = { status: 'ready' };
  const queue: (Partial<Progress> | undefined)[] = [];
  let wake: (() => void) | undefined;
  let active = false;
  const visionTask: TaskFn = async function* (_params, signal) {
    active = true;
    try {
      yield* steps(signal);
    } finally {
      active = false;
    }
  };
  async function* steps(signal: AbortSignal) {
    for (;;) {
      while (queue.length === 0) {
        if (signal.aborted) return;
        await new Promise<void>((resolve) => {
          wake = resolve;
          signal.addEventListener('abort', () => resolve(), { once: true });
        });
      }
      if (signal.aborted) return;
      yield queue.shift();
    }
  }
  const push = (value: Partial<Progress> | undefined) => {
    queue.push(value);
    wake?.();
  };
  return {
    parts: { ...createTaskParts(new PreferencesManager()), modelManager: models, visionTask },
    models,
    progress: (update) => push(update),
    idle: () => push(undefined),
    get active() {
      return active;
    },
  };
}

export interface HeldReplies {
  /**
   * Lets the held calls go on, in the order they were made. Resolves once their answers have
   * reached their callers and what those answers set off without another call has run.
   */
  release(): Promise<void>;
  /** How many calls are held now. */
  readonly count: number;
  /** Stops holding; calls already held stay held until released. */
  stop(): void;
}

/** Holds the calls that `match` picks until `release`, then sends them to the native side. */
export function holdReplies(
  match: (cmd: string, args: Record<string, unknown>) => boolean,
): HeldReplies {
  let held: (() => Promise<unknown>)[] = [];
  let active = true;
  const inner: Transport = setTransport((cmd, args) => {
    if (!active || !match(cmd, args)) return inner(cmd, args);
    let go = () => {};
    const reply = new Promise<void>((resolve) => (go = resolve)).then(() => inner(cmd, args));
    held.push(() => {
      go();
      return reply;
    });
    return reply;
  });
  return {
    async release() {
      const waiting = held;
      held = [];
      await Promise.allSettled(waiting.map((go) => go()));
      await afterMicrotasks();
    },
    get count() {
      return held.length;
    },
    stop() {
      active = false;
      setTransport(inner);
    },
  };
}

/** Whether a database call's SQL text contains `text` and its parameters include `param`. */
export function sqlCall(text: string, param?: unknown) {
  return (cmd: string, args: Record<string, unknown>) => {
    if (!cmd.startsWith('db_')) return false;
    const sql = String(args.sql ?? '');
    if (!sql.includes(text)) return false;
    return param === undefined || (Array.isArray(args.params) && args.params.includes(param));
  };
}
