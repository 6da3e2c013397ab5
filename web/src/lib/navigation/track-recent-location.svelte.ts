import { untrack } from 'svelte';
import { containingRoot, lastSegment } from './paths';
import { trackRecentLocation, type RecentLocationPreferences } from './recent-locations';
import type { RootLike } from './roots';

/**
 * Records every folder the URL shows as a recent location, under the root that holds it (or
 * the folder itself outside every root). Installed by the browse page.
 */
export function trackRecentLocationEffect(
  folder: () => string | undefined,
  rootManager: { readonly roots: readonly RootLike[] },
  prefs: RecentLocationPreferences,
): void {
  $effect(() => {
    const path = folder();
    if (!path) return;
    const root = containingRoot(path, rootManager.roots);
    // Reading the list it rewrites must not make the effect depend on it.
    untrack(() => trackRecentLocation(prefs, root?.rootPath ?? path, path, lastSegment(path)));
  });
}
