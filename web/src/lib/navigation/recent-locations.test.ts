import { beforeEach, describe, expect, it, vi } from 'vitest';
import { PreferencesManager, type RecentLocation } from '$lib/preferences';

const router = vi.hoisted(() => ({ calls: [] as { url: string; options?: unknown }[] }));
vi.mock('$app/navigation', () => ({
  goto: async (url: string, options?: unknown) => {
    router.calls.push({ url, options });
  },
  replaceState: () => {},
}));

const { MAX_RECENT_LOCATIONS, restoreLastLocation, trackRecentLocation } =
  await import('./recent-locations');

// A manager that has not loaded a file keeps everything in memory.
let prefs: PreferencesManager;
beforeEach(() => {
  prefs = new PreferencesManager();
  router.calls.length = 0;
  window.history.replaceState(null, '', '/');
});

const at = (minute: number) => new Date(Date.UTC(2024, 4, 1, 10, minute));

describe('trackRecentLocation', () => {
  it('keeps one entry per root and folder, newest first, the root without a folder path', () => {
    trackRecentLocation(prefs, '/p', '/p', 'p', at(0));
    trackRecentLocation(prefs, '/p', '/p/a', 'a', at(1));
    trackRecentLocation(prefs, '/q', '/q/a', 'a', at(2));
    trackRecentLocation(prefs, '/p', '/p', 'p', at(3));
    trackRecentLocation(prefs, '/p', undefined, 'p', at(4));
    expect(prefs.get('recentLocations')).toEqual([
      { rootPath: '/p', folderName: 'p', visitedAt: '2024-05-01T10:04:00.000Z' },
      {
        rootPath: '/q',
        folderPath: '/q/a',
        folderName: 'a',
        visitedAt: '2024-05-01T10:02:00.000Z',
      },
      {
        rootPath: '/p',
        folderPath: '/p/a',
        folderName: 'a',
        visitedAt: '2024-05-01T10:01:00.000Z',
      },
    ]);
    expect(prefs.get('recentLocations')[0]).not.toHaveProperty('folderPath');
  });

  it('tells folders apart by exact path: case and "_" count', () => {
    for (const folder of ['/p/Trip', '/p/trip', '/p/t_ip', '/p/trip'])
      trackRecentLocation(prefs, '/p', folder, folder.slice(3), at(0));
    expect(prefs.get('recentLocations').map((l) => l.folderPath)).toEqual([
      '/p/trip',
      '/p/t_ip',
      '/p/Trip',
    ]);
  });

  it(`keeps the ${MAX_RECENT_LOCATIONS} newest`, () => {
    for (let i = 0; i <= MAX_RECENT_LOCATIONS; i++)
      trackRecentLocation(prefs, '/p', `/p/${i}`, String(i), at(i));
    const list = prefs.get('recentLocations');
    expect(list).toHaveLength(MAX_RECENT_LOCATIONS);
    expect(list[0]?.folderPath).toBe(`/p/${MAX_RECENT_LOCATIONS}`);
    expect(list.at(-1)?.folderPath).toBe('/p/1');
  });
});

describe('restoreLastLocation', () => {
  const recent: RecentLocation[] = [
    { rootPath: '/gone', folderPath: '/gone/x', folderName: 'x', visitedAt: 'a' },
    { rootPath: '/P', folderPath: '/P/y', folderName: 'y', visitedAt: 'b' },
    { rootPath: '/p', folderName: 'p', visitedAt: 'c' },
    { rootPath: '/p', folderPath: '/p/z', folderName: 'z', visitedAt: 'd' },
  ];

  it.each([
    ['the first entry under a connected root', ['/p', '/q'], '/browse?folder=%2Fp'],
    ['an entry with a folder path', ['/P'], '/browse?folder=%2FP%2Fy'],
    ['nothing when no root is connected', ['/p_', '/q'], undefined],
    ['nothing without roots', [], undefined],
  ])('opens %s', async (_name, roots, expected) => {
    prefs.set('recentLocations', recent);
    const navigated = await restoreLastLocation(
      prefs,
      roots.map((rootPath) => ({ rootPath })),
    );
    expect(navigated).toBe(expected !== undefined);
    expect(router.calls).toEqual(
      expected ? [{ url: expected, options: { replaceState: true } }] : [],
    );
  });

  it('does nothing when the URL already names a folder', async () => {
    prefs.set('recentLocations', recent);
    window.history.replaceState(null, '', '/browse?folder=%2Fq');
    expect(await restoreLastLocation(prefs, [{ rootPath: '/p' }])).toBe(false);
    expect(router.calls).toEqual([]);
  });
});
