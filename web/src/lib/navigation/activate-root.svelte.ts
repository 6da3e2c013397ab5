import { untrack } from 'svelte';
import { containingRoot } from './paths';
import type { RootLike, RootsLike } from './roots';
import { gotoHome } from './url';

/**
 * For a deep link into a folder while no root is active: once the roots are loaded, activate
 * the root that holds the folder (which syncs it); a folder outside every root goes home.
 * Installed by the browse page; `folder` gives the URL's folder parameter.
 */
export function activateRootOnDeepLink<R extends RootLike>(
  folder: () => string | undefined,
  rootManager: RootsLike<R>,
): void {
  $effect(() => {
    const path = folder();
    if (!path || !rootManager.loaded || rootManager.activeRootPath) return;
    const root = containingRoot(path, rootManager.roots);
    untrack(() => {
      if (!root) {
        void gotoHome();
        return;
      }
      rootManager.select(root).catch((e) => {
        console.warn('[navigation] could not activate the root of', path, e);
      });
    });
  });
}
