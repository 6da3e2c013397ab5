import { describe, expect, it, vi } from 'vitest';
import { PROGRESS_SHOWN_EVERY_MS, SyncProgress } from './SyncProgress.svelte';

const shown = (p: SyncProgress) => ({
  phase: p.phase,
  active: p.active,
  processed: p.processed,
  total: p.total,
  folderName: p.folderName,
  detail: p.detail,
});

describe('SyncProgress', () => {
  it('shows one session from listing through syncing to its finish', () => {
    const progress = new SyncProgress();
    expect(shown(progress)).toEqual({
      phase: undefined,
      active: false,
      processed: 0,
      total: 0,
      folderName: '',
      detail: '',
    });
    const session = progress.start('Trips');
    expect(shown(progress)).toMatchObject({ phase: 'listing', active: true, folderName: 'Trips' });
    session.addTotal(3);
    session.addTotal(2);
    session.increment();
    session.setDetail('Day 1');
    expect(shown(progress)).toMatchObject({
      phase: 'syncing',
      processed: 1,
      total: 5,
      detail: 'Day 1',
    });
    session.finish();
    expect(shown(progress)).toMatchObject({
      phase: undefined,
      active: false,
      processed: 0,
      folderName: '',
    });
    session.increment(); // a finished session is done for good
    expect(progress.processed).toBe(0);
  });

  it('silences an older session once a newer one starts', () => {
    const progress = new SyncProgress();
    const older = progress.start('/Photos');
    older.addTotal(10);
    older.increment();
    const newer = progress.start('/Photos/2024');
    expect(shown(progress)).toMatchObject({
      phase: 'listing',
      processed: 0,
      total: 0,
      folderName: '/Photos/2024',
    });
    older.increment();
    older.addTotal(4);
    older.setDetail('x');
    older.finish();
    newer.addTotal(2);
    newer.increment();
    expect(shown(progress)).toMatchObject({
      phase: 'syncing',
      active: true,
      processed: 1,
      total: 2,
      folderName: '/Photos/2024',
      detail: '',
    });
  });

  it('shows the count at once, then at most every interval, and always its last value', () => {
    vi.useFakeTimers();
    try {
      const progress = new SyncProgress();
      const session = progress.start('Many');
      session.addTotal(1000);
      for (let i = 0; i < 500; i++) session.increment();
      expect(progress.processed).toBe(1);
      vi.advanceTimersByTime(PROGRESS_SHOWN_EVERY_MS);
      expect(progress.processed).toBe(500);
      session.increment();
      vi.advanceTimersByTime(PROGRESS_SHOWN_EVERY_MS - 1);
      expect(progress.processed).toBe(500);
      vi.advanceTimersByTime(1);
      expect(progress.processed).toBe(501);
      // A count still waiting to be shown never reaches a newer session.
      session.increment();
      const next = progress.start('Next');
      vi.advanceTimersByTime(PROGRESS_SHOWN_EVERY_MS * 2);
      expect(progress.processed).toBe(0);
      next.increment();
      expect(progress.processed).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
