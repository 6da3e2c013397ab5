export * from './url';
export {
  MAX_RECENT_LOCATIONS,
  restoreLastLocation,
  trackRecentLocation,
  type ConnectedRoot,
  type RecentLocationPreferences,
} from './recent-locations';
export {
  FolderTree,
  createFolderTreeContext,
  useFolderTree,
  type FolderNode,
  type FolderTreePreferences,
} from './folder-tree.svelte';
export { buildBreadcrumbTrail, buildSearchItemTrail, type BreadcrumbItem } from './breadcrumbs';
export { createLatestGuard } from './latest';
export { activateRootOnDeepLink } from './activate-root.svelte';
export { syncFolderTree } from './sync-folder-tree.svelte';
export { trackRecentLocationEffect } from './track-recent-location.svelte';
export { setScopeContext, useScope, type ScopeGetter } from './scope-context';
export type { RootLike, RootsLike } from './roots';
