import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { toast, Toaster } from '$lib/toast';
import { checkForUpdate, type AvailableUpdate, type Updater } from './update';

function fakeUpdater(found: AvailableUpdate | null | Error) {
  const relaunch = vi.fn(async () => {});
  const updater: Updater = {
    check: vi.fn(async () => {
      if (found instanceof Error) throw found;
      return found;
    }),
    relaunch,
  };
  return { updater, relaunch };
}

function update(install: () => Promise<void> = async () => {}): AvailableUpdate {
  return { version: '1.8.0', downloadAndInstall: vi.fn(install) };
}

const messages = () => toast.toasts.map((t) => [t.level, t.message]);
const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  cleanup();
  toast.clear();
});

describe('checkForUpdate', () => {
  it('fulfils quietly when there is no update or the check fails', async () => {
    for (const found of [null, new Error('network unreachable')]) {
      const { updater } = fakeUpdater(found);
      await expect(checkForUpdate(updater)).resolves.toBeUndefined();
      expect(updater.check).toHaveBeenCalledOnce();
    }
    const rejectsText: Updater = { check: () => Promise.reject('bad manifest'), relaunch: vi.fn() };
    await expect(checkForUpdate(rejectsText)).resolves.toBeUndefined();
    expect(toast.toasts).toEqual([]);
  });

  it('offers the update in a notice that stays until acted on', async () => {
    vi.useFakeTimers();
    try {
      await checkForUpdate(fakeUpdater(update()).updater);
      expect(toast.toasts).toHaveLength(1);
      const [notice] = toast.toasts;
      expect(notice).toMatchObject({
        level: 'info',
        message: 'Korvo v1.8.0 is available. Click Install to update and restart.',
        timeout: undefined,
      });
      expect(notice?.actions?.map((a) => a.label)).toEqual(['Install']);
      vi.advanceTimersByTime(10 * 60_000);
      expect(toast.toasts).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('installs and relaunches when "Install" is pressed', async () => {
    const found = update();
    const { updater, relaunch } = fakeUpdater(found);
    render(Toaster);
    await checkForUpdate(updater);
    flushSync();
    await fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await settle();
    expect(found.downloadAndInstall).toHaveBeenCalledOnce();
    expect(relaunch).toHaveBeenCalledOnce();
    expect(messages()).toEqual([
      ['status', 'Downloading update…'],
      ['status', 'Restarting…'],
    ]);
  });

  it('shows an error and does not relaunch when the install fails', async () => {
    // For example an archive whose signature does not verify: nothing is installed.
    const found = update(() => Promise.reject('signature verification failed'));
    const { updater, relaunch } = fakeUpdater(found);
    render(Toaster);
    await checkForUpdate(updater);
    flushSync();
    await fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await settle();
    expect(relaunch).not.toHaveBeenCalled();
    expect(messages()).toEqual([
      ['status', 'Downloading update…'],
      ['error', 'Update failed: signature verification failed'],
    ]);
  });

  it('shows an error when the installed update cannot relaunch', async () => {
    const { updater, relaunch } = fakeUpdater(update());
    relaunch.mockRejectedValueOnce(new Error('exec failed'));
    await checkForUpdate(updater);
    toast.toasts[0]?.actions?.[0]?.handler();
    await settle();
    expect(messages().at(-1)).toEqual([
      'error',
      'The update is installed, but Korvo could not restart: exec failed',
    ]);
  });
});
