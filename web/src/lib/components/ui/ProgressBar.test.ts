import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import ProgressBar from './ProgressBar.svelte';

afterEach(() => cleanup());

function shown(props: Record<string, unknown>) {
  render(ProgressBar, { props: props as { processed: number; total: number } });
  return {
    count: screen.getByTestId('progress-count').textContent?.trim(),
    rate: screen.queryByTestId('progress-rate')?.textContent?.trim(),
    bar: document.querySelector('progress') as HTMLProgressElement,
  };
}

describe('ProgressBar', () => {
  it.each([
    [{ processed: 3, total: 4 }, '3 / 4 (75%)', undefined],
    [{ processed: 0, total: 0 }, '0 / 0 (0%)', undefined],
    [{ processed: 1234, total: 5678, muted: true }, '1,234 / 5,678', undefined],
    [{ processed: 1, total: 3, rate: 2.25 }, '1 / 3 (33%)', '2.3/sec'],
    [{ processed: 1, total: 3, rate: 1, timeRemaining: 4000 }, '1 / 3 (33%)', '1.0/sec'],
    [
      { processed: 1, total: 3, rate: 0.5, timeRemaining: 90_000 },
      '1 / 3 (33%)',
      '0.5/sec • 2 minutes remaining',
    ],
  ])('%j', (props, count, rate) => {
    const r = shown(props);
    expect(r.count).toBe(count);
    expect(r.rate).toBe(rate);
  });

  it('draws processed out of total, primary unless muted', () => {
    const r = shown({ processed: 3, total: 4 });
    expect([r.bar.value, r.bar.max]).toEqual([3, 4]);
    expect(r.bar.className).toContain('progress-primary');
    cleanup();
    expect(shown({ processed: 3, total: 4, muted: true }).bar.className).not.toContain(
      'progress-primary',
    );
  });
});
