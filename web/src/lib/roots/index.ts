export {
  RootManager,
  displayNameOf,
  useRootManager,
  type RootFolderTree,
  type RootRow,
  type RootWatcher,
} from './RootManager.svelte';
export { REFRESH_EVERY, REFRESH_SPACING_MS } from './spaced-refresh';
