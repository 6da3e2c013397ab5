import { describe, expect, it } from 'vitest';
import { runStartup, type StartupSteps } from './sequence';

type Fail = 'preferences' | 'migrations' | 'tasks';

/** Steps that record what ran, in order; `fail` makes one awaited step reject. */
function recordingSteps(fail?: Fail, failWith: unknown = 'no such table: _migrations') {
  const log: string[] = [];
  const gate = <T>(name: Fail, value: T) =>
    new Promise<T>((resolve, reject) =>
      setTimeout(() => (name === fail ? reject(failWith) : resolve(value)), 0),
    );
  const preferences = {
    init: () => {
      log.push('load preferences');
      return gate('preferences', undefined);
    },
  };
  const tasks = {
    init: (signal: AbortSignal) => {
      log.push(`start tasks (${signal.aborted ? 'aborted' : 'live'})`);
      return gate('tasks', undefined);
    },
  };
  const steps: StartupSteps<typeof preferences, typeof tasks> = {
    createPreferences: () => (log.push('create preferences'), preferences),
    createFolderTree: (p) =>
      log.push(`create folder tree${p === preferences ? ' from preferences' : ''}`),
    createTasks: (p) => (
      log.push(`create tasks${p === preferences ? ' from preferences' : ''}`),
      tasks
    ),
    migrateDatabase: () => {
      log.push('migrate');
      return gate('migrations', 1);
    },
    // Never settles: start-up must not wait for it.
    checkForUpdate: () => (log.push('check for update'), new Promise<void>(() => {})),
  };
  return { steps, log };
}

const CONTEXTS = [
  'create preferences',
  'create folder tree from preferences',
  'create tasks from preferences',
];

describe('runStartup', () => {
  it('publishes the contexts synchronously, then loads, migrates, starts tasks and checks', async () => {
    const { steps, log } = recordingSteps();
    const done = runStartup(steps, new AbortController().signal);
    // Before the first await has given way: the contexts exist, preferences are loading.
    expect(log).toEqual([...CONTEXTS, 'load preferences']);
    await expect(done).resolves.toBeUndefined();
    expect(log).toEqual([
      ...CONTEXTS,
      'load preferences',
      'migrate',
      'start tasks (live)',
      'check for update',
    ]);
  });

  it.each([
    ['preferences', ['load preferences']],
    ['migrations', ['load preferences', 'migrate']],
    ['tasks', ['load preferences', 'migrate', 'start tasks (live)']],
  ] as const)('stops at a failing %s step and rejects with its error', async (fail, ran) => {
    const { steps, log } = recordingSteps(fail);
    await expect(runStartup(steps, new AbortController().signal)).rejects.toBe(
      'no such table: _migrations',
    );
    expect(log).toEqual([...CONTEXTS, ...ran]);
  });

  it('rejects, rather than throws, when a context cannot be created', async () => {
    const { steps } = recordingSteps();
    const broken = new Error('setContext outside a component');
    steps.createTasks = () => {
      throw broken;
    };
    let promise: Promise<void> | undefined;
    expect(() => (promise = runStartup(steps, new AbortController().signal))).not.toThrow();
    await expect(promise).rejects.toBe(broken);
  });

  it('starts no background work once the layout is gone', async () => {
    const { steps, log } = recordingSteps();
    const controller = new AbortController();
    const done = runStartup(steps, controller.signal);
    controller.abort();
    await done;
    expect(log).toEqual([...CONTEXTS, 'load preferences', 'migrate']);
  });
});
