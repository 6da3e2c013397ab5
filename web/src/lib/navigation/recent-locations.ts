/** The recently visited folders, newest first, kept in the preferences. */
import { goto } from '$app/navigation';
import type { Preferences, RecentLocation } from '$lib/preferences';
import { browseUrl } from './url';

export const MAX_RECENT_LOCATIONS = 20;

/** The part of the preferences manager this module uses. */
export interface RecentLocationPreferences {
  get(key: 'recentLocations'): Preferences['recentLocations'];
  set(key: 'recentLocations', value: Preferences['recentLocations']): void;
}

export interface ConnectedRoot {
  rootPath: string;
}

/**
 * Reopens the most recent location whose root is still connected, replacing the current
 * history entry; answers whether it navigated. A URL that already names a folder wins.
 */
export async function restoreLastLocation(
  prefs: Pick<RecentLocationPreferences, 'get'>,
  roots: readonly ConnectedRoot[],
): Promise<boolean> {
  if (new URL(window.location.href).searchParams.has('folder')) return false;
  const connected = new Set(roots.map((r) => r.rootPath));
  const last = prefs.get('recentLocations').find((l) => connected.has(l.rootPath));
  if (!last) return false;
  await goto(browseUrl({ folder: last.folderPath ?? last.rootPath }), { replaceState: true });
  return true;
}

function storedFolder(l: RecentLocation): string | undefined {
  return l.folderPath === l.rootPath ? undefined : l.folderPath;
}

/**
 * Records a visit: one entry per root and folder, moved to the front. The root itself is
 * stored without a folder path.
 */
export function trackRecentLocation(
  prefs: RecentLocationPreferences,
  rootPath: string,
  folderPath: string | undefined,
  folderName: string,
  now: Date = new Date(),
): void {
  const folder = folderPath === rootPath ? undefined : folderPath;
  const entry: RecentLocation = { rootPath, folderName, visitedAt: now.toISOString() };
  if (folder !== undefined) entry.folderPath = folder;
  const others = prefs
    .get('recentLocations')
    .filter((l) => !(l.rootPath === rootPath && storedFolder(l) === folder));
  prefs.set('recentLocations', [entry, ...others].slice(0, MAX_RECENT_LOCATIONS));
}
