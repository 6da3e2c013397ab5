import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { spacedRefresh } from './spaced-refresh';

describe('the refresh while a sync writes', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** Writes `count` entries, `gapMs` apart; answers the times (since the start) of the refreshes. */
  function run(count: number, gapMs: number, maxSpacingMs = 500) {
    const start = performance.now();
    const times: number[] = [];
    const spaced = spacedRefresh(
      () => times.push(performance.now() - start),
      10,
      500,
      maxSpacingMs,
    );
    for (let i = 0; i < count; i++) {
      spaced.onItem();
      vi.advanceTimersByTime(gapMs);
    }
    return { times, spaced };
  }

  it.each([
    // A burst: the 10th entry at once, one trailing refresh for the rest.
    ['1000 entries at once', 1000, 0, [0, 500]],
    // Slow writes: every 10th entry, as they are already far apart.
    ['30 entries a second apart', 30, 1000, [9000, 19000, 29000]],
    // In between: never closer than the spacing.
    ['100 entries 20 ms apart', 100, 20, [180, 680, 1180, 1680, 2180]],
    ['fewer than 10 entries', 9, 0, []],
    // A long sync: the spacing doubles up to its cap.
    [
      '500 entries 20 ms apart, spacing growing to 2 s',
      500,
      20,
      [180, 680, 1680, 3680, 5680, 7680, 9680, 11680],
      2000,
    ],
  ])('%s', (_, count, gap, expected, maxSpacing = 500) => {
    const { times } = run(count, gap, maxSpacing);
    vi.advanceTimersByTime(4000);
    expect(times).toEqual(expected);
  });

  it('drops a scheduled refresh once stopped', () => {
    const { times, spaced } = run(20, 0);
    spaced.stop();
    vi.advanceTimersByTime(2000);
    expect(times).toEqual([0]);
  });
});
