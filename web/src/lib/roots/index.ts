export {
  REFRESH_EVERY,
  RootManager,
  displayNameOf,
  useRootManager,
  type RootFolderTree,
  type RootRow,
  type RootWatcher,
} from './RootManager.svelte';
