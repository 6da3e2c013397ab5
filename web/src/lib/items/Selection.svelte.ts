/**
 * The selection model of a list of items. What the user asked for (the intent) is kept apart
 * from what is visible: items a reload or a filter hides drop out of the visible selection but
 * stay requested, and come back selected when they reappear. Identity is the item's path.
 *
 * Derived state is linear in the list's length, with sets and maps for lookups, so moving
 * through a long list stays cheap.
 */
import { getContext, setContext, untrack } from 'svelte';
import { assert } from '@korvo/core';
import type { Item } from '$lib/db/photo-columns';
import { clearCurrentItem, setCurrentItem } from '$lib/navigation/url';

/** What a Selection needs of a data source. */
export interface SelectableSource {
  /** The listed (filtered) items. */
  readonly items: readonly Item[];
  readonly loading: boolean;
  onRename(callback: (oldPath: string, newPath: string) => void): void;
}

export interface SelectOptions {
  /** Keep the current item instead of making the last given item current. */
  preserveCurrent?: boolean;
}

export interface SetCurrentOptions {
  /** Keep the selection instead of replacing it by the item alone. */
  preserveSelection?: boolean;
}

function isSource(over: SelectableSource | (() => readonly Item[])): over is SelectableSource {
  return typeof over !== 'function';
}

export class Selection {
  readonly #items: () => readonly Item[];

  // The intent. The set is replaced, never changed in place.
  #requested = $state.raw<ReadonlySet<string>>(new Set());
  #requestedCurrent = $state<string | undefined>();
  #anchor: string | undefined;

  readonly #list = $derived.by(() => this.#items());
  // Signals are read once per derivation, never inside the loops over the list.
  readonly #indexByPath = $derived.by(() => {
    const index = new Map<string, number>();
    this.#list.forEach((item, i) => {
      if (!index.has(item.path)) index.set(item.path, i);
    });
    return index;
  });
  readonly #selectedIds = $derived.by(() => {
    const listed = this.#indexByPath;
    const visible = new Set<string>();
    for (const path of this.#requested) if (listed.has(path)) visible.add(path);
    return visible as ReadonlySet<string>;
  });
  readonly #currentId = $derived.by(() => {
    const path = this.#requestedCurrent;
    return path !== undefined && this.#indexByPath.has(path) ? path : undefined;
  });
  readonly #current = $derived.by(() =>
    this.#currentId === undefined
      ? undefined
      : this.#list[this.#indexByPath.get(this.#currentId) as number],
  );
  readonly #selected = $derived.by(() => {
    const ids = this.#selectedIds;
    return this.#list.filter((i) => ids.has(i.path));
  });

  /** Over a Source (following its renames), or over a function giving the items. */
  constructor(over: SelectableSource | (() => readonly Item[])) {
    if (isSource(over)) {
      this.#items = () => over.items;
      over.onRename((oldPath, newPath) => this.remapKey(oldPath, newPath));
    } else {
      this.#items = over;
    }
  }

  /** The requested paths that are listed. */
  get selectedIds(): ReadonlySet<string> {
    return this.#selectedIds;
  }

  /** The requested current path when it is listed. */
  get currentId(): string | undefined {
    return this.#currentId;
  }

  get current(): Item | undefined {
    return this.#current;
  }

  /** The visible selected items, in list order. */
  get selected(): Item[] {
    return this.#selected;
  }

  get isEmpty(): boolean {
    return this.#selectedIds.size === 0;
  }

  get size(): number {
    return this.#selectedIds.size;
  }

  get isAllSelected(): boolean {
    return this.#list.length > 0 && this.#selected.length === this.#list.length;
  }

  /** The anchor of range selection, listed or not. */
  get anchor(): string | undefined {
    return this.#anchor;
  }

  has(item: Item): boolean {
    return this.#selectedIds.has(item.path);
  }

  /** Adds (true), removes (false) or, without a value, replaces the selection by these items. */
  select(items: Item | readonly Item[], value?: boolean, options: SelectOptions = {}): void {
    const list: readonly Item[] = Array.isArray(items) ? items : [items as Item];
    const paths = list.map((i) => i.path);
    if (value === undefined) {
      this.#requested = new Set(paths);
    } else {
      const next = new Set(this.#requested);
      for (const path of paths) {
        if (value) next.add(path);
        else next.delete(path);
      }
      this.#requested = next;
    }
    const last = paths.at(-1);
    if (last === undefined) return;
    if (!options.preserveCurrent) this.#requestedCurrent = last;
    this.#anchor = last;
  }

  /** Selects the run from the anchor to the target; without a listed anchor, the target alone. */
  selectRange(target: Item): void {
    const from = this.#anchor === undefined ? undefined : this.#indexByPath.get(this.#anchor);
    const to = this.#indexByPath.get(target.path);
    if (from === undefined || to === undefined) {
      this.select(target);
      return;
    }
    const run = this.#list.slice(Math.min(from, to), Math.max(from, to) + 1);
    this.#requested = new Set(run.map((i) => i.path));
    this.#requestedCurrent = target.path;
  }

  /** Flips each item; the last one becomes current and the anchor, even when it was removed. */
  toggleMultiple(items: readonly Item[]): void {
    const next = new Set(this.#requested);
    for (const { path } of items) {
      if (next.has(path)) next.delete(path);
      else next.add(path);
    }
    this.#requested = next;
    const last = items.at(-1);
    if (last === undefined) return;
    this.#requestedCurrent = last.path;
    this.#anchor = last.path;
  }

  selectAll(): void {
    const list = this.#list;
    this.#requested = new Set(list.map((i) => i.path));
    const first = list[0];
    if (first === undefined) return;
    this.#requestedCurrent = first.path;
    this.#anchor = first.path;
  }

  clear(): void {
    this.#requested = new Set();
    this.#requestedCurrent = undefined;
    this.#anchor = undefined;
  }

  setCurrent(item: Item, options: SetCurrentOptions = {}): void {
    this.#requestedCurrent = item.path;
    this.#anchor = item.path;
    if (!options.preserveSelection) this.#requested = new Set([item.path]);
  }

  /** Makes the next item current, wrapping to the first. */
  next(): void {
    const list = this.#list;
    if (list.length === 0) return;
    const index = this.#currentIndex();
    this.setCurrent(list[index + 1 < list.length ? index + 1 : 0] as Item);
  }

  /** Makes the previous item current, wrapping to the last; with none current, the last. */
  prev(): void {
    const list = this.#list;
    if (list.length === 0) return;
    const index = this.#currentIndex();
    this.setCurrent(list[index > 0 ? index - 1 : list.length - 1] as Item);
  }

  /** Follows a rename: the requested set, the current path and the anchor. */
  remapKey(oldPath: string, newPath: string): void {
    if (this.#requestedCurrent === oldPath) this.#requestedCurrent = newPath;
    if (this.#anchor === oldPath) this.#anchor = newPath;
    if (this.#requested.has(oldPath)) {
      const next = new Set(this.#requested);
      next.delete(oldPath);
      next.add(newPath);
      this.#requested = next;
    }
  }

  #currentIndex(): number {
    const id = this.#currentId;
    return id === undefined ? -1 : (this.#indexByPath.get(id) ?? -1);
  }
}

const KEY = Symbol('selection');

export function setSelectionContext(selection: Selection): void {
  setContext(KEY, selection);
}

export function useSelection(): Selection {
  const selection = getContext<Selection | undefined>(KEY);
  assert(selection, 'useSelection called outside a page that provides a selection');
  return selection;
}

/**
 * Keeps the URL's `item` parameter on the current item (replacing the history entry), and
 * makes the pending item current once per navigation, as soon as a list holding it has loaded.
 *
 * `pendingItem` must read the router's page URL (the last real navigation: a deep link, a
 * breadcrumb with an item, a history step) directly, so that it runs again on every
 * navigation even when the item is the same. Applying it on every later reload instead (the
 * list reloads whenever the file watcher makes progress) would undo the user's selection.
 */
export function syncSelectionToUrl(
  selection: Selection,
  source: Pick<SelectableSource, 'items' | 'loading'>,
  pendingItem: () => string | null | undefined,
): void {
  $effect(() => {
    const path = selection.currentId;
    untrack(() => (path === undefined ? clearCurrentItem() : setCurrentItem(path)));
  });

  // One request per navigation. `loaded` turns true once a load has run since the navigation:
  // before that the list may still be the previous view's, which can hold the same path.
  let pending = $state.raw<{ path: string | undefined; loaded: boolean; done: boolean }>({
    path: undefined,
    loaded: false,
    done: true,
  });
  $effect(() => {
    const path = pendingItem() ?? undefined;
    untrack(() => {
      pending = { path, loaded: false, done: path === undefined };
    });
  });
  $effect(() => {
    const request = pending;
    const items = source.items;
    if (request.done || request.path === undefined) return;
    if (source.loading) {
      request.loaded = true;
      return;
    }
    if (items.length === 0) return;
    const item = items.find((i) => i.path === request.path);
    if (!item) return;
    if (request.loaded) request.done = true;
    untrack(() => selection.setCurrent(item));
  });
}

export type SelectionVariant = 'grid' | 'thumbnail' | 'ring' | 'row';

const CURRENT: Record<SelectionVariant, string> = {
  grid:
    'relative z-10 ring-2 ring-primary ' +
    'shadow-[0_0_0_4px_color-mix(in_oklab,var(--color-primary)_15%,transparent)]',
  thumbnail: 'ring-2 ring-primary',
  ring: 'ring-2 ring-primary ring-offset-1',
  row: 'ring-2 ring-inset ring-primary',
};

const IDLE: Record<SelectionVariant, string> = {
  grid: 'hover:bg-base-200 hover:shadow-md',
  thumbnail: 'hover:ring-2 hover:ring-base-content/20',
  ring: '',
  row: '',
};

/** The marks of one element: current, selected (grid cells only) or neither. */
export function selectionClasses(
  variant: SelectionVariant,
  isCurrent: boolean,
  isSelected: boolean,
): string {
  if (isCurrent) return CURRENT[variant];
  if (isSelected && variant === 'grid') return 'bg-primary/10';
  return IDLE[variant];
}
