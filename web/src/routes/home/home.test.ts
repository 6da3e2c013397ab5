import { describe, expect, it } from 'vitest';
import type { RecentLocation } from '$lib/preferences';
import { homeView } from './home';

const visit = (rootPath: string, folderName: string, folderPath?: string): RecentLocation => ({
  rootPath,
  folderName,
  ...(folderPath ? { folderPath } : {}),
  visitedAt: '2026-03-25T10:00:00.000Z',
});

describe('home page cases', () => {
  const trips = visit('/photos', 'Trips', '/photos/Trips');
  const gone = visit('/removed', 'Old', '/removed/Old');
  const top = visit('/photos', 'photos');

  it.each([
    ['no roots, whatever the recents', [trips], [], 'no-roots'],
    ['roots without recents', [], ['/photos'], 'pick-folder'],
    ['roots whose recents all belong to removed roots', [gone], ['/photos'], 'pick-folder'],
    ['roots with recents', [trips], ['/photos'], 'recent'],
  ])('%s', (_name, recents, rootPaths, kind) => {
    const view = homeView(
      recents,
      rootPaths.map((rootPath) => ({ rootPath })),
    );
    expect(view.kind).toBe(kind);
  });

  it('lists the recents newest first without those of removed roots', () => {
    const view = homeView([trips, gone, top], [{ rootPath: '/photos' }]);
    expect(view).toEqual({ kind: 'recent', locations: [trips, top] });
  });
});
