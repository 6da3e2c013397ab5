import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { PreferencesManager } from '$lib/preferences';
import { AppTaskManager, type AppTaskParts } from './AppTaskManager.svelte';
import { getCachedAiInfo } from './insights-task';
import { createRateEstimator } from './rate-estimator.svelte';
import type { TaskFn } from './types';

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

class FakeModelManager {
  isReady = $state(false);
  checks = 0;
  async check() {
    this.checks++;
  }
}

function setup() {
  const prefs = new PreferencesManager();
  const models = new FakeModelManager();
  let watcherStep: (() => void) | undefined;
  let visionPasses = 0;
  let visionClosed = 0;
  const fileWatcherTask: TaskFn = async function* () {
    let processed = 0;
    for (;;) {
      await new Promise<void>((r) => (watcherStep = r));
      processed += 1;
      yield { processed, total: processed };
    }
  };
  const visionTask: TaskFn = async function* () {
    try {
      for (;;) {
        visionPasses++;
        yield;
      }
    } finally {
      visionClosed++;
    }
  };
  const parts: AppTaskParts = {
    fileWatcher: { createTaskFn: () => fileWatcherTask },
    syncProgress: {},
    rootManager: {},
    modelManager: models,
    visionTask,
    queryPhotoAiInfo: async () => undefined,
  };
  const tasks = new AppTaskManager(prefs, parts);
  return {
    prefs,
    models,
    tasks,
    step: () => watcherStep?.(),
    visionPasses: () => visionPasses,
    visionClosed: () => visionClosed,
  };
}

describe('the application task manager', () => {
  it('registers its two tasks in order and starts the file watcher at init', async () => {
    const { tasks, models } = setup();
    flushSync();
    expect(tasks.tasks.map((t) => [t.id, t.label, t.state])).toEqual([
      ['file-watcher', 'Scanning Photos', 'pending'],
      ['vision', 'Analyzing Photos', 'disabled'],
    ]);
    const controller = new AbortController();
    tasks.init(controller.signal);
    expect(tasks.isRunning('file-watcher')).toBe(true);
    expect(models.checks).toBe(1);
    controller.abort();
    await settle();
    expect(tasks.tasks[0]?.state).toBe('running'); // states stay; the runs are gone
    expect(vi.getTimerCount()).toBe(0);
  });

  it('runs the analysis only while AI is on and the models are ready', async () => {
    const { tasks, prefs, models, visionClosed } = setup();
    flushSync();
    prefs.set('aiEnabled', true);
    flushSync();
    expect(tasks.tasks[1]?.state).toBe('disabled');
    models.isReady = true;
    flushSync();
    await settle();
    expect(tasks.tasks[1]?.state).toBe('idle');
    prefs.set('aiEnabled', false);
    flushSync();
    await settle();
    expect(tasks.tasks[1]?.state).toBe('disabled');
    expect(visionClosed()).toBe(1);
    tasks.destroy();
  });

  it('wakes the analysis whenever the file watcher makes progress', async () => {
    const { tasks, prefs, models, step, visionPasses } = setup();
    prefs.set('aiEnabled', true);
    models.isReady = true;
    tasks.init(new AbortController().signal);
    flushSync();
    await settle();
    expect(visionPasses()).toBe(1);
    step();
    await settle();
    flushSync();
    await settle();
    expect(tasks.tasks[0]?.progress.processed).toBe(1);
    expect(visionPasses()).toBe(2); // without waiting for the 5-second poll
    step();
    await settle();
    flushSync();
    await settle();
    expect(visionPasses()).toBe(3);
    tasks.destroy();
  });
});

describe('getCachedAiInfo', () => {
  it.each([
    [undefined, undefined],
    [{ tags: null }, { tags: [] }],
    [{ tags: '' }, { tags: [] }],
    [{ tags: '["beach","dog"]' }, { tags: ['beach', 'dog'] }],
  ])('%j gives %j', async (row, expected) => {
    await expect(getCachedAiInfo('/p.jpg', async () => row)).resolves.toEqual(expected);
  });

  it('rejects tags text that is not JSON', async () => {
    await expect(getCachedAiInfo('/p.jpg', async () => ({ tags: '[beach' }))).rejects.toThrow();
  });
});

describe('createRateEstimator', () => {
  it('samples while active, resets on a new key and shows nothing when inactive', async () => {
    let processed = $state(0);
    let active = $state(false);
    let key = $state('a');
    let rate!: { rate: number; timeRemaining: number };
    const stop = $effect.root(() => {
      rate = createRateEstimator({
        windowMs: 10_000,
        processed: () => processed,
        total: () => 100,
        active: () => active,
        resetKey: () => key,
      });
    });
    flushSync();
    active = true;
    flushSync();
    for (let i = 0; i < 3; i++) {
      processed += 10;
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(rate.rate).toBeCloseTo(10);
    expect(rate.timeRemaining).toBeCloseTo(7000);

    // Updating the processed count alone does not restart anything.
    processed += 10;
    flushSync();
    expect(rate.rate).toBeCloseTo(10);

    key = 'b';
    flushSync();
    expect([rate.rate, rate.timeRemaining]).toEqual([0, 0]);

    active = false;
    flushSync();
    expect([rate.rate, rate.timeRemaining]).toEqual([0, 0]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(rate.rate).toBe(0);
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });
});
