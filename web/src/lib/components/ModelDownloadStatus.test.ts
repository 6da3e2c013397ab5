import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet, flushSync } from 'svelte';
import { ModelManager, type ModelDownloadState } from '$lib/ai/ModelManager.svelte';
import ModelDownloadStatus from './ModelDownloadStatus.svelte';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const MIB = 1048576;

function shown(state: ModelDownloadState) {
  const manager = new ModelManager();
  manager.state = state;
  const ondownload = vi.fn();
  const readyExtra = createRawSnippet(() => ({ render: () => '<button>Delete</button>' }));
  render(ModelDownloadStatus, { props: { ondownload, readyExtra, manager } });
  return { manager, ondownload };
}

function downloading(bytesDownloaded: number, totalBytes = 411 * MIB): ModelDownloadState {
  return {
    status: 'downloading',
    progress: bytesDownloaded / totalBytes,
    bytesDownloaded,
    totalBytes,
  };
}

describe('ModelDownloadStatus', () => {
  it('ready: the check-mark, the rounded total and the extra content after it', () => {
    shown({ status: 'ready' });
    const ready = screen.getByTestId('models-ready');
    expect(ready.textContent).toContain('Models downloaded (~411 MB)');
    expect(ready.querySelector('svg')).not.toBeNull();
    expect(ready.lastElementChild?.textContent).toBe('Delete');
  });

  it.each([[{ status: 'unknown' } as const], [{ status: 'not_downloaded' } as const]])(
    '%j: one full-width button that starts the download',
    (state) => {
      const { ondownload } = shown(state);
      const button = screen.getByRole('button', { name: 'Enable & Download' });
      expect(button.className).toContain('w-full');
      expect(button.querySelector('svg')).not.toBeNull();
      button.click();
      expect(ondownload).toHaveBeenCalledOnce();
      expect(screen.queryByText('Delete')).toBeNull();
    },
  );

  it('error: the message and a retry that starts the download', async () => {
    const { ondownload } = shown({ status: 'error', message: 'SHA-256 checksum mismatch' });
    expect(screen.getByTestId('download-error').textContent?.trim()).toBe(
      'Download failed: SHA-256 checksum mismatch',
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(ondownload).toHaveBeenCalledOnce();
  });

  it('error without a connection: says so in words, with the retry', () => {
    shown({
      status: 'error',
      message: 'Download request failed: Could not resolve host: hub.test',
    });
    expect(screen.getByTestId('download-error').textContent?.trim()).toBe(
      'Download failed: there is no connection to the model server. Retry will try again.',
    );
    expect(screen.getByRole('button', { name: 'Retry' })).toBeTruthy();
  });

  it('downloading: the bar, the percentage and the sizes, then the time left once known', () => {
    vi.useFakeTimers();
    const { manager } = shown(downloading(Math.round(102.6 * MIB)));
    const bar = document.querySelector('progress') as HTMLProgressElement;
    expect([bar.value, bar.max]).toEqual([25, 100]);
    const line = () => screen.getByTestId('download-progress').textContent?.trim();
    expect(line()).toBe('Downloading… 25% (103 / 411 MB)');

    // 10 MB a second: about 30 seconds left for the last 308 MB.
    for (let s = 1; s <= 3; s++) {
      manager.state = downloading(Math.round((102.6 + 10 * s) * MIB));
      flushSync();
      vi.advanceTimersByTime(1000);
      flushSync();
    }
    expect(line()).toMatch(/^Downloading… 32% \(133 \/ 411 MB\) — \d+ seconds remaining$/);

    // Near the end the time left drops under 5 seconds and is no longer shown.
    manager.state = downloading(Math.round(400 * MIB));
    flushSync();
    vi.advanceTimersByTime(1000);
    flushSync();
    expect(line()).toBe('Downloading… 97% (400 / 411 MB)');
  });

  it('resets the estimate when a download ends and another starts', () => {
    vi.useFakeTimers();
    const { manager } = shown(downloading(0));
    for (let s = 1; s <= 3; s++) {
      manager.state = downloading(s * MIB);
      flushSync();
      vi.advanceTimersByTime(1000);
      flushSync();
    }
    expect(screen.getByTestId('download-progress').textContent).toContain('remaining');
    manager.state = { status: 'error', message: 'x' };
    flushSync();
    manager.state = downloading(3 * MIB);
    flushSync();
    expect(screen.getByTestId('download-progress').textContent?.trim()).toBe(
      'Downloading… 1% (3 / 411 MB)',
    );
  });
});
