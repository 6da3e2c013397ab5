/** The sidebar's folder tree: which nodes are open, their cached children, and loading. */
import { getContext, setContext } from 'svelte';
import { SvelteMap, SvelteSet } from 'svelte/reactivity';
import { assert } from '@korvo/core';
import { query } from '$lib/db/client';
import type { Preferences } from '$lib/preferences';
import { buildBreadcrumbTrail } from './breadcrumbs';
import { createLatestGuard } from './latest';
import { belowCondition, isBelow, isWithin } from './paths';

export interface FolderNode {
  path: string;
  filename: string;
  /** Whether the folder has at least one sub-folder row. */
  hasChildren: boolean;
}

/** The part of the preferences manager the tree uses. */
export interface FolderTreePreferences {
  get(key: 'expandedFolders'): Preferences['expandedFolders'];
  set(key: 'expandedFolders', value: Preferences['expandedFolders']): void;
}

const HAS_SUBFOLDER =
  'EXISTS (SELECT 1 FROM photos c WHERE c.parent_path = p.path AND c.is_folder = 1)';

const CHILDREN_SQL =
  `SELECT p.path, p.filename, ${HAS_SUBFOLDER} FROM photos p ` +
  'WHERE p.parent_path = ? AND p.is_folder = 1 ORDER BY p.filename COLLATE NOCASE';

interface NodeRow {
  path: string;
  filename: string;
  hasChildren: number;
}

interface SubtreeRow extends NodeRow {
  parentPath: string | null;
}

function toNode(row: NodeRow): FolderNode {
  return { path: row.path, filename: row.filename, hasChildren: row.hasChildren === 1 };
}

/**
 * Nodes are keyed by path: roots by their root path, folders by their `photos` path. The
 * expanded set is the preference itself, so it is the loaded value once the preferences have
 * loaded (the tree is created before that) and every change is saved.
 */
export class FolderTree {
  #prefs: FolderTreePreferences;
  // The list keeps its identity while other preferences change, so the set is rebuilt only
  // when the expanded folders do.
  #expandedList = $derived.by(() => {
    const list = this.#prefs.get('expandedFolders');
    // Stored values are not checked on load; a malformed one reads as nothing expanded.
    return Array.isArray(list) ? list : [];
  });
  #expanded = $derived(new Set(this.#expandedList));
  #cache = new SvelteMap<string, FolderNode[]>();
  #loading = new SvelteSet<string>();
  // Per path, the number of the load whose answer may still be applied.
  #current = new Map<string, number>();
  #inFlight = new Map<string, Promise<void>>();
  #loads = 0;
  #expandTarget = createLatestGuard();

  constructor(prefs: FolderTreePreferences) {
    this.#prefs = prefs;
  }

  isExpanded(path: string): boolean {
    return this.#expanded.has(path);
  }

  /** The cached children, or undefined when they have not been loaded. */
  children(path: string): FolderNode[] | undefined {
    return this.#cache.get(path);
  }

  isLoading(path: string): boolean {
    return this.#loading.has(path);
  }

  /** Collapses an open node; opens a closed one and loads its children when not cached. */
  async toggle(path: string): Promise<void> {
    if (this.isExpanded(path)) {
      this.#save(this.#expandedList.filter((p) => p !== path));
      return;
    }
    this.#expand([path]);
    await this.ensureLoaded(path);
  }

  /**
   * Opens every ancestor of `folder` below its root, top first, loading each one's children;
   * the folder itself is shown, not opened. A later call supersedes an earlier one.
   */
  async expandToFolder(folder: string): Promise<void> {
    const isCurrent = this.#expandTarget.begin();
    const trail = await buildBreadcrumbTrail(folder);
    for (const crumb of trail.slice(0, -1)) {
      if (!isCurrent()) return;
      const path = crumb.folderPath as string;
      this.#expand([path]);
      await this.ensureLoaded(path);
    }
  }

  /** Closes every node; the cache stays for a fast re-expand. */
  collapseAll(): void {
    this.#save([]);
  }

  /**
   * Opens each root and every folder below it that has sub-folders, reading each root's
   * folders in one statement.
   */
  async expandAll(rootPaths: readonly string[]): Promise<void> {
    for (const root of rootPaths) {
      this.#expand([root]);
      const below = belowCondition(root);
      const rows = await query<SubtreeRow>(
        `SELECT p.path, p.filename, p.parent_path, ${HAS_SUBFOLDER} FROM photos p ` +
          `WHERE ${below.sql} AND p.is_folder = 1 ORDER BY p.filename COLLATE NOCASE`,
        below.params,
        ['path', 'filename', 'parentPath', 'hasChildren'],
      );
      const groups = new Map<string, FolderNode[]>();
      const open: string[] = [];
      for (const row of rows) {
        const parent = row.parentPath ?? '';
        let group = groups.get(parent);
        if (!group) groups.set(parent, (group = []));
        const node = toNode(row);
        group.push(node);
        if (node.hasChildren) open.push(node.path);
      }
      this.#put(root, groups.get(root) ?? []);
      for (const [parent, nodes] of groups) if (parent !== root) this.#put(parent, nodes);
      this.#expand(open);
    }
  }

  /** Loads the children when they are not cached. */
  ensureLoaded(path: string): Promise<void> {
    if (this.#cache.has(path)) return Promise.resolve();
    return this.#inFlight.get(path) ?? this.#load(path);
  }

  /** Reloads the children of an open node. */
  async refreshNode(path: string): Promise<void> {
    if (this.isExpanded(path)) await this.#load(path);
  }

  /**
   * Reloads the root's children (always, so the sidebar knows whether it has sub-folders) and
   * those of every open node below it, all at once.
   */
  async refreshRoot(rootPath: string): Promise<void> {
    const below = this.#expandedList.filter((p) => isBelow(p, rootPath));
    await Promise.all([rootPath, ...below].map((p) => this.#load(p)));
  }

  invalidateAll(): void {
    this.#cache.clear();
    this.#loading.clear();
    this.#current.clear();
    this.#inFlight.clear();
  }

  /** Drops the cached children of the root and of every path below it. */
  invalidateRoot(rootPath: string): void {
    for (const path of [...this.#cache.keys(), ...this.#current.keys()])
      if (isWithin(path, rootPath)) this.#forget(path);
  }

  /** Forgets a removed root: its open nodes and its cache. */
  removeRoot(rootPath: string): void {
    this.invalidateRoot(rootPath);
    this.#save(this.#expandedList.filter((p) => !isWithin(p, rootPath)));
  }

  #forget(path: string): void {
    this.#cache.delete(path);
    this.#loading.delete(path);
    this.#current.delete(path);
    this.#inFlight.delete(path);
  }

  #expand(paths: readonly string[]): void {
    const added = paths.filter((p) => !this.#expanded.has(p));
    if (added.length > 0) this.#save([...this.#expandedList, ...new Set(added)]);
  }

  #save(list: string[]): void {
    this.#prefs.set('expandedFolders', list);
  }

  /** Caches a list read elsewhere; an older load still running no longer applies. */
  #put(path: string, nodes: FolderNode[]): void {
    this.#current.set(path, ++this.#loads);
    this.#inFlight.delete(path);
    this.#loading.delete(path);
    this.#cache.set(path, nodes);
  }

  #load(path: string): Promise<void> {
    const mine = ++this.#loads;
    this.#current.set(path, mine);
    this.#loading.add(path);
    const isCurrent = () => this.#current.get(path) === mine;
    const run = (async () => {
      try {
        const rows = await query<NodeRow>(
          CHILDREN_SQL,
          [path],
          ['path', 'filename', 'hasChildren'],
        );
        // A list that answers after a newer load or an invalidation is dropped.
        if (isCurrent()) this.#cache.set(path, rows.map(toNode));
      } finally {
        if (isCurrent()) {
          this.#loading.delete(path);
          this.#inFlight.delete(path);
        }
      }
    })();
    this.#inFlight.set(path, run);
    return run;
  }
}

const KEY = Symbol('folder-tree');

/** Creates the application's folder tree for the component tree; called once at start-up. */
export function createFolderTreeContext(prefs: FolderTreePreferences): FolderTree {
  const tree = new FolderTree(prefs);
  setContext(KEY, tree);
  return tree;
}

export function useFolderTree(): FolderTree {
  const tree = getContext<FolderTree | undefined>(KEY);
  assert(tree, 'useFolderTree called outside the folder-tree context');
  return tree;
}
