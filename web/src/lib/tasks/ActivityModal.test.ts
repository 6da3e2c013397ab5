import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen, within } from '@testing-library/svelte';
import ActivityModal from './ActivityModal.svelte';
import { FOLDER_SYNC_ROW, isBusy, type SyncActivity } from './activity';
import type { ManagedTask, TaskState } from './types';

afterEach(() => cleanup());

function make(id: string, state: TaskState, extra: Partial<ManagedTask> = {}): ManagedTask {
  return {
    id,
    label: id,
    state,
    progress: { processed: 0, total: 0 },
    retryable: false,
    rate: 0,
    timeRemaining: 0,
    ...extra,
  };
}

function row(id: string) {
  const el = document.querySelector(`[data-task="${id}"]`) as HTMLElement;
  const text = (testId: string) => within(el).queryByTestId(testId)?.textContent?.trim();
  return {
    el,
    badge: text('task-badge'),
    detail: text('task-detail'),
    rate: text('task-rate'),
    count: text('progress-count'),
    icon: el.querySelector('svg')?.getAttribute('aria-label'),
    spinning: el.querySelector('svg')?.classList.contains('animate-spin'),
  };
}

describe('the activity window', () => {
  it('says all is complete while nothing runs or failed', () => {
    render(ActivityModal, {
      props: {
        onclose: vi.fn(),
        tasks: [make('a', 'idle'), make('b', 'disabled'), make('c', 'stopped')],
      },
    });
    expect(screen.getByText('Background Activity')).toBeTruthy();
    expect(screen.getByText('All tasks complete')).toBeTruthy();
    expect(document.querySelector('[data-task]')).toBeNull();
  });

  it('lists every task while one is in error, never claiming all is complete', () => {
    render(ActivityModal, {
      props: {
        onclose: vi.fn(),
        tasks: [make('watch', 'idle'), make('vision', 'error', { error: 'model missing' })],
      },
    });
    expect(screen.queryByText('All tasks complete')).toBeNull();
    expect(row('vision')).toMatchObject({ badge: 'Error', icon: 'Error' });
    expect(screen.queryByText('model missing')).toBeNull();
    expect(row('watch')).toMatchObject({ badge: undefined, icon: 'Done' });
  });

  it('shows each state of a row while a task runs', () => {
    const tasks = [
      make('scan', 'running', {
        label: 'Scanning Photos',
        progress: { processed: 1234, total: 5000, detail: 'IMG_0001.JPG' },
        rate: 2.25,
        timeRemaining: 90_000,
      }),
      make('unsized', 'running', {
        progress: { processed: 7, total: 0, detail: 'x' },
        rate: 1,
        timeRemaining: 4000,
      }),
      make('off', 'disabled'),
      make('failed', 'error'),
      ...(['idle', 'stopped', 'pending', 'paused'] as const).map((s) => make(s, s)),
    ];
    render(ActivityModal, { props: { onclose: vi.fn(), tasks } });
    expect(
      [...document.querySelectorAll('[data-task]')].map((el) => el.getAttribute('data-task')),
    ).toEqual(tasks.map((t) => t.id));

    expect(row('scan')).toMatchObject({
      badge: '25%',
      detail: 'IMG_0001.JPG',
      rate: '2.3/sec • 2 minutes',
      count: '1,234 / 5,000',
      icon: 'Running',
      spinning: true,
    });
    expect(row('unsized')).toMatchObject({ badge: undefined, rate: '1.0/sec', count: undefined });
    expect(row('off')).toMatchObject({ badge: 'Off', icon: 'Off', spinning: false });
    expect(row('failed')).toMatchObject({ badge: 'Error', detail: '' });
    for (const s of ['idle', 'stopped', 'pending', 'paused'])
      expect(row(s)).toMatchObject({ badge: undefined, icon: 'Done', count: undefined });
    expect(document.querySelector('.z-60')).not.toBeNull();
  });
});

describe('the activity window during a folder sync', () => {
  const idle = [make('file-watcher', 'idle'), make('vision', 'disabled')];
  const sync = (extra: Partial<SyncActivity> = {}): SyncActivity => ({
    active: true,
    folderName: 'Holiday',
    detail: '',
    processed: 5704,
    total: 10000,
    ...extra,
  });

  it.each([
    ['the top folder', sync(), 'Holiday', '57%', '5,704 / 10,000'],
    [
      'a subfolder of a deep sync',
      sync({ detail: 'Trip' }),
      'Holiday › Trip',
      '57%',
      '5,704 / 10,000',
    ],
    [
      'a listing whose total is not known yet',
      sync({ processed: 0, total: 0 }),
      'Holiday',
      undefined,
      undefined,
    ],
  ])(
    'lists %s as running work before the tasks, never "All tasks complete"',
    (_, s, detail, badge, count) => {
      render(ActivityModal, { props: { onclose: vi.fn(), tasks: idle, sync: s } });
      expect(screen.queryByText('All tasks complete')).toBeNull();
      expect(
        [...document.querySelectorAll('[data-task]')].map((el) => el.getAttribute('data-task')),
      ).toEqual([FOLDER_SYNC_ROW, 'file-watcher', 'vision']);
      expect(row(FOLDER_SYNC_ROW)).toMatchObject({
        detail,
        badge,
        count,
        icon: 'Running',
        spinning: true,
      });
    },
  );

  it('is complete again once the sync has ended', () => {
    render(ActivityModal, {
      props: { onclose: vi.fn(), tasks: idle, sync: sync({ active: false, folderName: '' }) },
    });
    expect(screen.getByText('All tasks complete')).toBeTruthy();
    expect(document.querySelector('[data-task]')).toBeNull();
  });

  it('counts a sync as work for the logo, as it counts a running task', () => {
    expect(isBusy(idle, undefined)).toBe(false);
    expect(isBusy(idle, sync({ active: false }))).toBe(false);
    expect(isBusy(idle, sync())).toBe(true);
    expect(isBusy([make('a', 'running')], undefined)).toBe(true);
  });
});

describe('the activity window as a dialog', () => {
  it('is named and modal, takes the focus and gives it back when it closes', async () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    const { unmount } = render(ActivityModal, { tasks: [], onclose: vi.fn() });
    const dialog = screen.getByRole('dialog', { name: 'Background Activity' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.contains(document.activeElement)).toBe(true);
    unmount();
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});
