/**
 * The connected folders (roots) and the active one, and the user's root actions: add a folder,
 * select a root, open a recent place, sync the open folder, remove a root with all its data.
 */
import { assert, messageOf, type App } from '@korvo/core';
import { cleanupVec0ForPathPrefix } from '$lib/ai/results';
import { execute, query } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { subtreeCondition } from '$lib/db/subtree';
import { isBelow, isWithin, lastSegment } from '$lib/navigation/paths';
import type { RecentLocationPreferences } from '$lib/navigation/recent-locations';
import { gotoFolder, gotoHome } from '$lib/navigation/url';
import { ask, open } from '$lib/platform/dialog';
import { exists } from '$lib/platform/fs-plugin';
import type { RecentLocation } from '$lib/preferences';
import { syncFolder, syncFolderDeep } from '$lib/sync/engine';
import { useTasks } from '$lib/tasks/AppTaskManager.svelte';
import type { FileWatcher } from '$lib/tasks/FileWatcher';
import type { SyncProgress } from '$lib/tasks/SyncProgress.svelte';
import { toast } from '$lib/toast';
import { spacedRefresh, type SpacedRefresh } from './spaced-refresh';

/** One `roots` row. */
export interface RootRow {
  rootPath: string;
  displayName: string;
  /** Never written; always null. */
  syncCursor: string | null;
  /** Never written; always null. */
  lastSyncedAt: string | null;
  /** UTC ISO 8601 with milliseconds. */
  addedAt: string;
}

/** What the manager needs of the folder tree. */
export interface RootFolderTree {
  refreshRoot(rootPath: string): Promise<void>;
  removeRoot(rootPath: string): void;
}

/** What the manager needs of the file watcher. */
export type RootWatcher = Pick<FileWatcher, 'rootSignal' | 'addRoot' | 'startRoot' | 'stopRoot'>;

const ROOTS_SQL =
  'SELECT root_path, display_name, sync_cursor, last_synced_at, added_at FROM roots ' +
  'ORDER BY added_at DESC';
const ROOT_FIELDS = ['rootPath', 'displayName', 'syncCursor', 'lastSyncedAt', 'addedAt'];

/** The last "/"-separated segment of the path, or the whole path when that is empty ("/"). */
export function displayNameOf(path: string): string {
  return lastSegment(path);
}

function urlFolder(): string | undefined {
  return new URL(window.location.href).searchParams.get('folder') ?? undefined;
}

/**
 * Whether a folder below a root is gone from the disk: an ordinary deletion, which the watcher
 * reports, not a failure to show. A missing root, or a check that fails, is no such case.
 */
async function removedBelowRoot(rootPath: string, folderPath: string | undefined) {
  if (folderPath === undefined || folderPath === rootPath) return false;
  return exists(folderPath).then(
    (present) => !present,
    () => false,
  );
}

export class RootManager {
  #roots = $state.raw<RootRow[]>([]);
  #activeRootPath = $state<string | undefined>();
  #loaded = $state(false);
  #refresh: (() => void) | undefined;
  #folderTree: RootFolderTree | undefined;
  readonly #progress: SyncProgress;
  readonly #watcher: RootWatcher;
  readonly #prefs: RecentLocationPreferences;

  constructor(progress: SyncProgress, watcher: RootWatcher, prefs: RecentLocationPreferences) {
    this.#progress = progress;
    this.#watcher = watcher;
    this.#prefs = prefs;
  }

  /** Newest first. */
  get roots(): readonly RootRow[] {
    return this.#roots;
  }

  /** The root folder syncs run against, or undefined. */
  get activeRootPath(): string | undefined {
    return this.#activeRootPath;
  }

  /** True once the rows have been read. */
  get loaded(): boolean {
    return this.#loaded;
  }

  /** The browse layout's re-query of its data source. */
  setRefreshCallback(refresh: (() => void) | undefined): void {
    this.#refresh = refresh;
  }

  setFolderTree(tree: RootFolderTree | undefined): void {
    this.#folderTree = tree;
  }

  async load(): Promise<void> {
    this.#roots = await query<RootRow>(ROOTS_SQL, [], ROOT_FIELDS);
    this.#loaded = true;
  }

  /** Makes the root active, syncs its top folder in the background and restarts its watcher. */
  async select(root: RootRow): Promise<void> {
    this.#activeRootPath = root.rootPath;
    this.#syncInBackground(root.rootPath, root.displayName, undefined, true);
    await this.#watcher.startRoot(root.rootPath);
  }

  /** Asks for a folder and connects it, unless it overlaps a root. */
  async addLocal(): Promise<void> {
    const path = await open({ directory: true, recursive: true, title: 'Select a photo folder' });
    if (path === null) return;
    await this.openFolder(path);
  }

  /**
   * Connects a folder the user chose (in the folder picker, or on a later start's command line,
   * whose folder the native side has granted), or opens the root it overlaps.
   */
  async openFolder(path: string): Promise<void> {
    if (await this.#handleOverlap(path)) return;

    const displayName = displayNameOf(path);
    await execute('INSERT INTO roots (root_path, display_name, added_at) VALUES (?, ?, ?)', [
      path,
      displayName,
      new Date().toISOString(),
    ]);
    this.#watcher.addRoot(path);
    const lifetime = this.#watcher.rootSignal(path);
    // Active before the navigation: the browse page's deep-link effect then sees a root that
    // is already chosen and starts no sync of its own beside the first index.
    this.#activeRootPath = path;
    // The index starts before the roots are read again and the page is built, so its first
    // reads go out with them; the view's refresh callback is looked up at each call, once the
    // page has set it.
    const session = this.#progress.start(displayName);
    const spaced = this.#spacedRefresh();
    const indexing = syncFolderDeep(path, undefined, spaced.onItem, session, lifetime);
    // Its outcome is met below, once the page is built; until then a rejection is not unhandled.
    indexing.catch(() => {});
    let result: App.Result<Item[]>;
    try {
      await this.load();
      await gotoFolder(path);
      result = await indexing;
    } catch (e) {
      // Removed while its first index ran: nothing is left to show or watch.
      if (lifetime.aborted) return;
      throw e;
    } finally {
      spaced.stop();
    }
    if (!result.ok) toast.error(result.error);
    this.#refresh?.();
    await this.#folderTree?.refreshRoot(path);
    if (lifetime.aborted) return;
    await this.#watcher.startRoot(path);
  }

  /** Removes the root and everything scanned below it, once the user confirms. */
  async remove(root: RootRow): Promise<void> {
    const { rootPath, displayName } = root;
    const confirmed = await ask(
      `Remove "${displayName}"? This will remove all scanned data for this folder.`,
      { title: 'Remove Folder', kind: 'warning' },
    );
    if (!confirmed) return;

    await this.#watcher.stopRoot(rootPath);
    await cleanupVec0ForPathPrefix(rootPath);
    // The rows first: should this fail, the root is still listed and can be removed again.
    const subtree = subtreeCondition(rootPath);
    await execute(`DELETE FROM photos WHERE ${subtree.sql}`, subtree.params);
    await execute('DELETE FROM roots WHERE root_path = ?', [rootPath]);
    this.#folderTree?.removeRoot(rootPath);

    const recent = this.#prefs.get('recentLocations');
    const kept = recent.filter((l: RecentLocation) => l.rootPath !== rootPath);
    if (kept.length !== recent.length) this.#prefs.set('recentLocations', kept);

    const viewed = urlFolder();
    if (viewed !== undefined && isWithin(viewed, rootPath)) {
      await gotoHome();
      this.#activeRootPath = undefined;
    }
    // A removed root is never the one syncs run against.
    if (this.#activeRootPath === rootPath) this.#activeRootPath = undefined;
    await this.load();
  }

  /** Syncs one folder of the active root: the given one, else the open one, else its top. */
  syncCurrentFolder(folderPath?: string): void {
    const rootPath = this.#activeRootPath;
    if (rootPath === undefined) return;
    const target = folderPath ?? urlFolder();
    this.#syncInBackground(rootPath, target ?? rootPath, target, folderPath !== undefined);
  }

  /** Opens a recently visited folder of a connected root. */
  async navigateToLocation(location: RecentLocation): Promise<void> {
    const root = this.#roots.find((r) => r.rootPath === location.rootPath);
    if (!root) return;
    // Active first, as in `addLocal`.
    this.#activeRootPath = root.rootPath;
    await gotoFolder(location.folderPath ?? root.rootPath);
    this.#syncInBackground(root.rootPath, root.displayName, location.folderPath, true);
    await this.#watcher.startRoot(root.rootPath);
  }

  /**
   * Starts a folder sync without waiting: a failure is an error toast, and the view is
   * refreshed however it ends; a rejection (the root removed meanwhile, a statement that
   * failed) is only logged.
   */
  #syncInBackground(
    rootPath: string,
    progressName: string,
    folderPath: string | undefined,
    throttled: boolean,
  ): void {
    const session = this.#progress.start(progressName);
    const spaced = throttled ? this.#spacedRefresh() : undefined;
    syncFolder(rootPath, folderPath, spaced?.onItem, session, this.#watcher.rootSignal(rootPath))
      .finally(() => spaced?.stop())
      .then(
        async (result) => {
          if (!result.ok && !(await removedBelowRoot(rootPath, folderPath)))
            toast.error(result.error);
          this.#refresh?.();
        },
        (e) => console.warn(`[roots] sync of ${folderPath ?? rootPath} ended: ${messageOf(e)}`),
      );
  }

  /** The refresh callback on every 10th written entry, spaced in time. */
  #spacedRefresh(): SpacedRefresh {
    return spacedRefresh(() => this.#refresh?.());
  }

  /**
   * The overlap checks, against the roots in their order; the first match navigates, selects
   * and answers true.
   */
  async #handleOverlap(path: string): Promise<boolean> {
    for (const root of this.#roots) {
      const overlaps =
        path === root.rootPath || isBelow(path, root.rootPath) || isBelow(root.rootPath, path);
      // Active before the navigation, as in `addLocal`; `select` then syncs it once.
      if (overlaps) this.#activeRootPath = root.rootPath;
      if (path === root.rootPath) {
        await gotoFolder(root.rootPath);
      } else if (isBelow(path, root.rootPath)) {
        toast.info(`This folder is already inside "${root.displayName}"`);
        await gotoFolder(path);
      } else if (isBelow(root.rootPath, path)) {
        toast.info(
          `"${root.displayName}" is already inside this folder. Adding overlapping folders is not yet supported.`,
        );
        await gotoFolder(root.rootPath);
      } else {
        continue;
      }
      await this.select(root);
      return true;
    }
    return false;
  }
}

/** The application's root manager, from a component below the tasks context. */
export function useRootManager(): RootManager {
  const manager = useTasks().rootManager;
  assert(manager instanceof RootManager, 'the tasks context has no root manager');
  return manager;
}
