import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { TaskManager } from './TaskManager.svelte';
import type { ManagedTask, TaskFn, Yield } from './types';

/** Lets promise callbacks and zero-delay timers run. */
const settle = () => vi.advanceTimersByTimeAsync(0);

/** A promise the test resolves by hand (a task "inside an await"). */
function deferred<T = void>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** A task that yields the given values one after the other, then idles for ever. */
function yields(...values: Yield[]): TaskFn {
  return async function* () {
    for (const v of values) yield v;
    for (;;) yield;
  };
}

let manager: TaskManager;

function task(id: string): ManagedTask {
  const t = manager.tasks.find((x) => x.id === id);
  if (!t) throw new Error(`no task ${id}`);
  return t;
}
const state = (id: string) => task(id).state;

beforeEach(() => {
  vi.useFakeTimers();
  manager = new TaskManager();
});
afterEach(() => {
  manager.destroy();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('lifecycle', () => {
  it('walks the transitions of the state table', async () => {
    const runs: number[] = [];
    let run = 0;
    manager.register({
      id: 't',
      label: 'T',
      pollInterval: 1000,
      fn: async function* () {
        runs.push(++run);
        yield { processed: run, total: 10 };
        for (;;) yield;
      },
    });
    expect(state('t')).toBe('pending');

    manager.start('t');
    expect(state('t')).toBe('running');
    await settle();
    expect(state('t')).toBe('idle');
    expect(task('t').progress).toEqual({ processed: 1, total: 10 });
    manager.start('t'); // idle: nothing
    expect(runs).toEqual([1]);

    manager.pause('t');
    expect(state('t')).toBe('paused');
    manager.retry('t'); // not in error: nothing
    expect(state('t')).toBe('paused');
    manager.resume('t');
    expect(state('t')).toBe('running');
    expect(task('t').progress).toEqual({ processed: 0, total: 0 }); // a fresh run
    await settle();
    expect(runs).toEqual([1, 2]);

    manager.stop('t');
    expect(state('t')).toBe('stopped');
    manager.resume('t'); // not paused: nothing
    expect(state('t')).toBe('stopped');
    manager.start('t');
    await settle();
    expect(runs).toEqual([1, 2, 3]);
    expect(state('t')).toBe('idle');
  });

  it('ends in "stopped" on a false yield or a finished generator, in "error" on a failure', async () => {
    manager.register({ id: 'false', label: '', pollInterval: 10, fn: yields('a', false) });
    manager.register({
      id: 'done',
      label: '',
      pollInterval: 10,
      fn: async function* () {
        yield 'one';
      },
    });
    manager.register({
      id: 'throws',
      label: '',
      pollInterval: 10,
      fn: async function* () {
        yield 'working';
        throw new Error('disk gone');
      },
    });
    manager.register({
      id: 'throws-text',
      label: '',
      pollInterval: 10,
      fn: async function* () {
        yield;
        throw 'plain text';
      },
    });
    manager.register({
      id: 'yields-error',
      label: '',
      pollInterval: 10,
      fn: yields({ error: 'quota', retryable: true }),
    });
    for (const t of manager.tasks) manager.start(t.id);
    await vi.advanceTimersByTimeAsync(50);
    expect(manager.tasks.map((t) => [t.id, t.state, t.error, t.retryable])).toEqual([
      ['false', 'stopped', undefined, false],
      ['done', 'stopped', undefined, false],
      ['throws', 'error', 'disk gone', false],
      ['throws-text', 'error', 'plain text', false],
      ['yields-error', 'error', 'quota', true],
    ]);

    manager.retry('throws');
    expect(state('throws')).toBe('running');
    expect(task('throws').error).toBeUndefined();
  });

  it('refuses a duplicate id and ignores unknown ids', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    manager.register({ id: 'a', label: 'First', pollInterval: 10, fn: yields() });
    manager.register({ id: 'a', label: 'Second', pollInterval: 10, fn: yields() });
    expect(warn).toHaveBeenCalledWith('[TaskManager] Task "a" already registered');
    expect(manager.tasks.map((t) => t.label)).toEqual(['First']);

    for (const op of ['start', 'stop', 'pause', 'resume', 'retry', 'wake'] as const)
      manager[op]('nope');
    expect(manager.isRunning('nope')).toBe(false);
    expect(manager.tasks).toHaveLength(1);
  });

  it('reads params at registration and before every run', async () => {
    let n = 0;
    const seen: unknown[] = [];
    manager.register({
      id: 'p',
      label: '',
      pollInterval: 10,
      params: () => ++n,
      fn: async function* (params) {
        seen.push(params);
        yield;
      },
    });
    expect(n).toBe(1);
    manager.start('p');
    manager.stop('p');
    manager.start('p');
    await settle();
    expect(seen).toEqual([2, 3]);
  });

  it('counts only "running" as running', async () => {
    manager.register({ id: 'a', label: '', pollInterval: 1000, fn: yields(5000) });
    manager.register({ id: 'b', label: '', pollInterval: 1000, fn: yields() });
    manager.start('b');
    await settle();
    expect(state('b')).toBe('idle');
    expect(manager.running).toBe(false);
    manager.start('a');
    await settle();
    expect(manager.isRunning('a')).toBe(true);
    expect(manager.running).toBe(true);
  });
});

describe('yielded values', () => {
  it('tells the kinds apart without throwing on null or true', async () => {
    const gate = deferred();
    manager.register({
      id: 't',
      label: '',
      pollInterval: 1000,
      fn: async function* () {
        yield null;
        yield true;
        yield { processed: 3, total: 9, detail: 'a.jpg' };
        yield 'b.jpg';
        await gate.promise;
        yield { detail: undefined, processed: 4 };
        await gate.promise;
        yield { error: undefined };
      },
    });
    manager.start('t');
    await settle();
    expect(task('t')).toMatchObject({
      state: 'running',
      progress: { processed: 3, total: 9, detail: 'b.jpg' },
    });
    gate.resolve();
    await settle();
    expect(task('t').state).toBe('error');
    expect(task('t').error).toBeUndefined();
  });

  it('clears a member yielded without a value', async () => {
    const gate = deferred();
    manager.register({
      id: 't',
      label: '',
      pollInterval: 1000,
      fn: async function* () {
        yield { processed: 3, total: 9, detail: 'a.jpg' };
        yield { detail: undefined, total: undefined };
        await gate.promise;
      },
    });
    manager.start('t');
    await settle();
    expect(task('t').progress).toEqual({ processed: 3, total: 0 });
    expect('detail' in task('t').progress).toBe(false);
  });

  it('sleeps for a number, and a yield of 0 goes on at the next tick', async () => {
    const steps: string[] = [];
    manager.register({
      id: 't',
      label: '',
      pollInterval: 1000,
      fn: async function* () {
        steps.push('start');
        yield 0;
        steps.push('after 0');
        yield 3000;
        steps.push('after 3000');
        await new Promise(() => {});
      },
    });
    manager.start('t');
    await Promise.resolve();
    await Promise.resolve();
    expect(steps).toEqual(['start']);
    await settle();
    expect(steps).toEqual(['start', 'after 0']);
    await vi.advanceTimersByTimeAsync(2999);
    expect(steps).toEqual(['start', 'after 0']);
    expect(state('t')).toBe('running');
    await vi.advanceTimersByTimeAsync(1);
    expect(steps).toEqual(['start', 'after 0', 'after 3000']);
  });
});

describe('idle, waking and abort', () => {
  it('runs an idle task again after the poll interval or at once on a wake', async () => {
    let passes = 0;
    manager.register({
      id: 't',
      label: '',
      pollInterval: 1000,
      fn: async function* () {
        for (;;) {
          passes++;
          yield;
        }
      },
    });
    manager.start('t');
    await settle();
    expect([passes, state('t')]).toEqual([1, 'idle']);
    await vi.advanceTimersByTimeAsync(999);
    expect(passes).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(passes).toBe(2);
    manager.wake('t');
    await settle();
    expect(passes).toBe(3);
    expect(state('t')).toBe('idle');
  });

  it('forgets a wake that comes while the task works', async () => {
    const work = deferred();
    let passes = 0;
    manager.register({
      id: 't',
      label: '',
      pollInterval: 1000,
      fn: async function* () {
        for (;;) {
          passes++;
          if (passes === 1) await work.promise;
          yield;
        }
      },
    });
    manager.start('t');
    await settle();
    manager.wake('t'); // still working
    work.resolve();
    await settle();
    expect([passes, state('t')]).toEqual([1, 'idle']);
    await vi.advanceTimersByTimeAsync(999);
    expect(passes).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(passes).toBe(2);
  });

  it('closes a generator waiting at a yield at once, and one inside an await at its next yield', async () => {
    const events: string[] = [];
    const work = deferred();
    manager.register({
      id: 'idle',
      label: '',
      pollInterval: 60_000,
      fn: async function* (_, signal) {
        try {
          yield;
        } finally {
          events.push(`idle closed, aborted=${signal.aborted}`);
        }
      },
    });
    manager.register({
      id: 'busy',
      label: '',
      pollInterval: 60_000,
      fn: async function* () {
        try {
          await work.promise;
          events.push('busy reached its yield');
          yield 'late';
          events.push('busy resumed');
        } finally {
          events.push('busy closed');
        }
      },
    });
    manager.start('idle');
    manager.start('busy');
    await settle();
    manager.stop('idle');
    manager.stop('busy');
    await settle();
    expect(events).toEqual(['idle closed, aborted=true']);
    work.resolve();
    await settle();
    expect(events).toEqual(['idle closed, aborted=true', 'busy reached its yield', 'busy closed']);
    // The late yield of the stopped run changed nothing.
    expect(task('busy')).toMatchObject({ state: 'stopped', progress: { processed: 0, total: 0 } });
  });

  it('never lets a superseded run touch the new one', async () => {
    const oldWork = deferred();
    let run = 0;
    manager.register({
      id: 't',
      label: '',
      pollInterval: 60_000,
      fn: async function* () {
        const mine = ++run;
        if (mine === 1) {
          await oldWork.promise;
          yield { processed: 99, total: 99, detail: 'old' };
          throw new Error('old run failed late');
        }
        for (let i = 1; ; i++) {
          yield { processed: i, total: 100 };
          yield 1000;
        }
      },
    });
    manager.start('t');
    await settle();
    manager.stop('t');
    manager.start('t');
    await settle();
    expect(task('t').progress).toEqual({ processed: 1, total: 100 });

    oldWork.resolve();
    await settle();
    expect(task('t')).toMatchObject({ state: 'running', progress: { processed: 1, total: 100 } });
    expect(task('t').error).toBeUndefined();

    // The new run's sampling still works: a rate appears once two samples show progress.
    await vi.advanceTimersByTimeAsync(3000);
    expect(task('t').rate).toBeGreaterThan(0);
    expect(task('t').progress.processed).toBeGreaterThan(1);
  });

  it('drops an exception raised after the run was aborted', async () => {
    const gate = deferred();
    manager.register({
      id: 't',
      label: '',
      pollInterval: 1000,
      fn: async function* () {
        await gate.promise;
        throw new Error('too late');
      },
    });
    manager.start('t');
    await settle();
    manager.pause('t');
    gate.resolve();
    await settle();
    expect(task('t').state).toBe('paused');
    expect(task('t').error).toBeUndefined();
  });

  it('destroy aborts every run and leaves the states', async () => {
    let closed = 0;
    manager.register({
      id: 't',
      label: '',
      pollInterval: 1000,
      fn: async function* () {
        try {
          for (;;) yield;
        } finally {
          closed++;
        }
      },
    });
    manager.start('t');
    await settle();
    manager.destroy();
    await settle();
    expect(closed).toBe(1);
    expect(state('t')).toBe('idle');
    await vi.advanceTimersByTimeAsync(10_000);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('rate sampling', () => {
  it('samples once a second while running, and stops on idle', async () => {
    const gate = deferred();
    manager.register({
      id: 't',
      label: '',
      pollInterval: 60_000,
      fn: async function* () {
        for (let i = 1; i <= 6; i++) {
          yield { processed: i * 2, total: 100 };
          yield 1000;
        }
        await gate.promise;
        yield;
      },
    });
    manager.start('t');
    await settle();
    // The first sample comes one second after the start; one sample gives no rate.
    await vi.advanceTimersByTimeAsync(1000);
    expect(task('t').rate).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(task('t').rate).toBeCloseTo(2);
    expect(task('t').timeRemaining).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(4000);
    expect(task('t').rate).toBeGreaterThan(0);
    gate.resolve();
    await settle();
    expect(state('t')).toBe('idle');
    expect([task('t').rate, task('t').timeRemaining]).toEqual([0, 0]);
    expect(vi.getTimerCount()).toBe(1); // only the poll wait
  });

  it("measures a new cycle's rate afresh once its count starts again from 0", async () => {
    manager.register({
      id: 't',
      label: '',
      pollInterval: 1000,
      fn: async function* () {
        for (let i = 1; i <= 4; i++) {
          yield { processed: i * 100, total: 1000 };
          yield 1000;
        }
        yield;
        for (let i = 0; ; i++) {
          yield { processed: i * 5, total: 100 };
          yield 1000;
        }
      },
    });
    manager.start('t');
    await settle();
    await vi.advanceTimersByTimeAsync(3000);
    expect(task('t').rate).toBeCloseTo(100);
    await vi.advanceTimersByTimeAsync(6000);
    // Not the old cycle's 100/sec, nor stalled by its larger counts.
    expect(task('t').rate).toBeCloseTo(5);
    expect(task('t').timeRemaining).toBeGreaterThan(10_000);
  });
});

describe('automatic enabling', () => {
  it('starts and stops a task with its condition and leaves a failed one alone', async () => {
    let on = $state(false);
    let other = $state(0);
    let runs = 0;
    let closed = 0;
    let fail = false;
    manager.register({
      id: 'v',
      label: 'V',
      pollInterval: 5000,
      enabled: () => on,
      fn: async function* () {
        runs++;
        try {
          if (fail) throw new Error('model missing');
          for (;;) yield;
        } finally {
          closed++;
        }
      },
    });
    flushSync();
    expect(state('v')).toBe('disabled');

    on = true;
    flushSync();
    await settle();
    expect([state('v'), runs]).toEqual(['idle', 1]);

    other++; // not an input of the condition
    on = true;
    flushSync();
    expect(runs).toBe(1);

    on = false;
    flushSync();
    await settle();
    expect([state('v'), closed]).toEqual(['disabled', 1]);

    fail = true;
    on = true;
    flushSync();
    await settle();
    expect([state('v'), runs]).toEqual(['error', 2]);
    // Staying true leaves the error alone; off and on again starts afresh.
    manager.register({ id: 'x', label: '', pollInterval: 10, fn: yields() });
    flushSync();
    expect([state('v'), runs]).toEqual(['error', 2]);
    fail = false;
    on = false;
    flushSync();
    on = true;
    flushSync();
    await settle();
    expect([state('v'), runs]).toEqual(['idle', 3]);
    void other;
  });

  it('sees a task registered after it first ran', async () => {
    flushSync();
    manager.register({
      id: 'late',
      label: '',
      pollInterval: 10,
      enabled: () => true,
      fn: yields(),
    });
    flushSync();
    await settle();
    expect(state('late')).toBe('idle');
  });
});
