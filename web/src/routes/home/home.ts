// What the start page shows below its title strip.
import type { RecentLocation } from '$lib/preferences';

export type HomeView =
  { kind: 'no-roots' } | { kind: 'recent'; locations: RecentLocation[] } | { kind: 'pick-folder' };

/** The recent folders (newest first) whose root is still connected. */
export function connectedRecents(
  recents: readonly RecentLocation[],
  roots: readonly { rootPath: string }[],
): RecentLocation[] {
  const connected = new Set(roots.map((r) => r.rootPath));
  return recents.filter((l) => connected.has(l.rootPath));
}

export function homeView(
  recents: readonly RecentLocation[],
  roots: readonly { rootPath: string }[],
): HomeView {
  if (roots.length === 0) return { kind: 'no-roots' };
  const locations = connectedRecents(recents, roots);
  return locations.length > 0 ? { kind: 'recent', locations } : { kind: 'pick-folder' };
}
