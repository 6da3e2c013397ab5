/**
 * What the views use of the root manager and the sync progress, both owned by the application
 * task manager and reached through `useTasks()`.
 */
import { assert } from '@korvo/core';
import type { FolderTree } from '$lib/navigation/folder-tree.svelte';
import { useTasks } from '$lib/tasks';

export interface RootEntry {
  rootPath: string;
  displayName: string;
}

export interface RootActions<R extends RootEntry = RootEntry> {
  readonly roots: readonly R[];
  readonly loaded: boolean;
  readonly activeRootPath: string | null | undefined;
  load(): Promise<unknown>;
  select(root: R): Promise<unknown>;
  addLocal(): Promise<unknown>;
  remove(root: R): Promise<unknown>;
  syncCurrentFolder(folder?: string): void;
  setRefreshCallback(callback: () => void): void;
  setFolderTree(tree: FolderTree): void;
}

export interface SyncProgressView {
  readonly active: boolean;
  readonly processed: number;
  readonly total: number;
  readonly folderName: string;
  readonly detail: string;
}

export function useRootManager(): RootActions {
  const manager = useTasks().rootManager as RootActions | undefined;
  assert(manager, 'the application has no root manager');
  return manager;
}

export function useSyncProgress(): SyncProgressView {
  const progress = useTasks().syncProgress as SyncProgressView | undefined;
  assert(progress, 'the application has no sync progress');
  return progress;
}
