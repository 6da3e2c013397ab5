import { describe, expect, it } from 'vitest';
import { SyncProgress } from './SyncProgress.svelte';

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
});
