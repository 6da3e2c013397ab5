import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import type { App } from '@korvo/core';
import { formatError } from './format';
import { ToastManager, toast } from './toast.svelte';
import Toaster from './Toaster.svelte';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  toast.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the toast manager', () => {
  it('numbers toasts from 0 and gives each level its default time', () => {
    const m = new ToastManager();
    const ids = [
      m.status('s'),
      m.success('ok'),
      m.error('bad'),
      m.warning('careful'),
      m.info('fyi'),
    ];
    expect(ids).toEqual(['toast-0', 'toast-1', 'toast-2', 'toast-3', 'toast-4']);
    expect(m.toasts.map((t) => [t.level, t.timeout, t.dismissable])).toEqual([
      ['status', 4000, true],
      ['success', 3000, true],
      ['error', undefined, true],
      ['warning', 5000, true],
      ['info', 4000, true],
    ]);

    vi.advanceTimersByTime(2999);
    expect(m.toasts).toHaveLength(5);
    vi.advanceTimersByTime(1);
    expect(m.toasts.map((t) => t.level)).toEqual(['status', 'error', 'warning', 'info']);
    vi.advanceTimersByTime(1000);
    expect(m.toasts.map((t) => t.level)).toEqual(['error', 'warning']);
    vi.advanceTimersByTime(1000);
    expect(m.toasts.map((t) => t.level)).toEqual(['error']);
    // An error toast stays until it is dismissed.
    vi.advanceTimersByTime(3_600_000);
    expect(m.toasts.map((t) => t.level)).toEqual(['error']);
  });

  it('counts a timeout member that is present even without a value', () => {
    const m = new ToastManager();
    const kept = m.info('update available', { timeout: undefined });
    const quick = m.success('copied', { timeout: 0 });
    m.error('failed', { timeout: 10_000 });
    const fixed = m.status('no close', { dismissable: false });
    expect(m.toasts.find((t) => t.id === kept)?.timeout).toBeUndefined();
    expect(m.toasts.find((t) => t.id === fixed)?.dismissable).toBe(false);
    expect(m.toasts).toHaveLength(4);
    vi.advanceTimersByTime(0);
    expect(m.toasts.map((t) => t.id)).not.toContain(quick);
    vi.advanceTimersByTime(10_000);
    expect(m.toasts.map((t) => t.id)).toEqual([kept]);
  });

  it('dismisses by id, clears, and survives timers of dismissed toasts', () => {
    const m = new ToastManager();
    const a = m.status('a');
    m.status('b');
    m.dismiss('toast-99');
    m.dismiss(a);
    expect(m.toasts.map((t) => t.message)).toEqual(['b']);
    vi.advanceTimersByTime(4000);
    expect(m.toasts).toEqual([]);
    m.status('c');
    m.error('d');
    m.clear();
    expect(m.toasts).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('restarts every timed toast with its whole time, keeping timers that still run', () => {
    const m = new ToastManager();
    m.status('four seconds');
    m.error('stays');
    m.cancelTimers();
    vi.advanceTimersByTime(60_000);
    expect(m.toasts).toHaveLength(2);
    m.restartTimers();
    vi.advanceTimersByTime(3999);
    expect(m.toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(m.toasts.map((t) => t.message)).toEqual(['stays']);

    // Raised while paused: its own timer runs, and a restart adds a second, later one.
    m.cancelTimers();
    m.success('three seconds');
    vi.advanceTimersByTime(2000);
    m.restartTimers();
    vi.advanceTimersByTime(1000);
    expect(m.toasts.map((t) => t.message)).toEqual(['stays']);
  });

  it('shows an App.Error with its causes and logs the record', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const m = new ToastManager();
    const error: App.Error = {
      type: 'roots/add_failed',
      message: 'Could not add folder',
      cause: { type: 'sync/scan_error', message: 'Scan failed', cause: 'permission denied' },
    };
    m.error(error);
    expect(m.toasts[0]?.message).toBe('Could not add folder: Scan failed: permission denied');
    expect(log).toHaveBeenCalledWith('[toast:error]', error);
  });
});

describe('formatError', () => {
  it.each<[string, App.Error, string]>([
    ['no cause', { type: 'a/b', message: 'M' }, 'M'],
    ['a text cause', { type: 'a/b', message: 'M', cause: 'T' }, 'M: T'],
    ['an empty text cause', { type: 'a/b', message: 'M', cause: '' }, 'M'],
    [
      'a chain ending in text',
      { type: 'a/b', message: 'M', cause: { type: 'c/d', message: 'C', cause: 'T' } },
      'M: C: T',
    ],
  ])('%s', (_, error, text) => {
    expect(formatError(error)).toBe(text);
  });

  it('stops at a cause that loops back', () => {
    const a: App.Error = { type: 'x/a', message: 'A' };
    const b: App.Error = { type: 'x/b', message: 'B', cause: a };
    a.cause = b;
    expect(formatError(a)).toBe('A: B');
  });
});

describe('Toaster', () => {
  function region() {
    return screen.queryByRole('region', { name: 'Notifications' });
  }
  function messages() {
    return within(region() as HTMLElement)
      .queryAllByRole('alert')
      .map((el) => el.querySelector('span')?.textContent);
  }

  it('is shown only while there are toasts', () => {
    render(Toaster);
    expect(region()).toBeNull();
    const id = toast.info('hello');
    flushSync();
    expect(region()?.getAttribute('aria-live')).toBe('polite');
    expect(messages()).toEqual(['hello']);
    toast.dismiss(id);
    flushSync();
    expect(region()).toBeNull();
  });

  it('shows the five newest, oldest first, and brings hidden ones back', () => {
    render(Toaster);
    const ids = ['1', '2', '3', '4', '5', '6'].map((n) => toast.error(`e${n}`));
    flushSync();
    expect(messages()).toEqual(['e2', 'e3', 'e4', 'e5', 'e6']);
    toast.dismiss(ids[5] as string);
    flushSync();
    expect(messages()).toEqual(['e1', 'e2', 'e3', 'e4', 'e5']);
  });

  it('offers "Clear All" from two toasts, and it clears the hidden ones too', async () => {
    render(Toaster);
    toast.error('only');
    flushSync();
    expect(screen.queryByRole('button', { name: 'Clear all notifications' })).toBeNull();
    for (let i = 0; i < 6; i++) toast.error(`more ${i}`);
    flushSync();
    const clearAll = screen.getByRole('button', { name: 'Clear all notifications' });
    expect(clearAll.textContent?.trim()).toBe('Clear All');
    await fireEvent.click(clearAll);
    expect(toast.toasts).toEqual([]);
    expect(region()).toBeNull();
  });

  it('dismisses before running an action, and closes on the X', async () => {
    render(Toaster);
    const seen: number[] = [];
    toast.info('Update available', {
      timeout: undefined,
      actions: [{ label: 'Install', handler: () => seen.push(toast.toasts.length) }],
    });
    toast.status('closable');
    toast.status('fixed', { dismissable: false });
    flushSync();
    await fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    expect(seen).toEqual([2]);
    const alerts = within(region() as HTMLElement).getAllByRole('alert');
    expect(within(alerts[1] as HTMLElement).queryByRole('button')).toBeNull();
    await fireEvent.click(
      within(alerts[0] as HTMLElement).getByRole('button', { name: 'Dismiss notification' }),
    );
    expect(messages()).toEqual(['fixed']);
  });

  it('pauses while hovered and gives the full time again on leaving', async () => {
    render(Toaster);
    toast.status('four seconds');
    flushSync();
    await fireEvent.pointerEnter(region() as HTMLElement);
    vi.advanceTimersByTime(60_000);
    expect(messages()).toEqual(['four seconds']);
    await fireEvent.pointerLeave(region() as HTMLElement);
    vi.advanceTimersByTime(3999);
    flushSync();
    expect(messages()).toEqual(['four seconds']);
    vi.advanceTimersByTime(1);
    flushSync();
    expect(region()).toBeNull();
  });
});
