/**
 * The reactive list of items a browse or search view shows: it runs the view's query function
 * whenever that changes or is refreshed, and applies trash and rename to the list at once,
 * rolling them back when the file operation fails.
 */
import { getContext, setContext, untrack } from 'svelte';
import { assert, messageOf, Result, type App } from '@korvo/core';
import { cleanupVec0ForDelete } from '$lib/ai/results';
import { execute } from '$lib/db/client';
import type { Item } from '$lib/db/photo-columns';
import { renameFile, trashFile } from '$lib/fs/operations';
import { toast } from '$lib/toast';
import type { QueryFn, RenameResult } from './types';

export type { QueryFn, QueryResult, RenameResult } from './types';

export type ItemFilter = (item: Item) => boolean;
export type RenameCallback = (oldPath: string, newPath: string) => void;

/** The error of a failed query run; it has no area. */
export const QUERY_FAILED = 'query_failed';
export const RENAME_NO_CHANGE = 'rename/no_change';

function indexOfPath(items: readonly Item[], path: string): number {
  return items.findIndex((item) => item.path === path);
}

export class Source {
  // Raw: items are replaced, never changed in place, so a view re-renders only what changed.
  #rawItems = $state.raw<Item[]>([]);
  #incomplete = $state(false);
  #loading = $state(false);
  #error = $state.raw<App.Error | undefined>();
  #filter = $state.raw<ItemFilter | undefined>();
  #queryFn = $state.raw<QueryFn | undefined>();
  #refreshCount = $state(0);
  #listKey = $state<string | undefined>();

  readonly #items: Item[] = $derived(
    this.#filter ? this.#rawItems.filter(this.#filter) : this.#rawItems,
  );

  // The key of the list the query function gives; a refresh keeps it.
  #queryKey: string | undefined;
  #unkeyedQueries = 0;
  #onRename: RenameCallback | undefined;
  #mutations = 0;
  #refreshPending = false;
  // Runs are not cancelled: only the latest one may apply its outcome.
  #latestRun = 0;
  #disposeEffect: () => void;

  constructor(queryFn?: QueryFn) {
    this.#queryFn = queryFn;
    this.#disposeEffect = $effect.root(() => {
      $effect(() => {
        const fn = this.#queryFn;
        void this.#refreshCount;
        if (fn) untrack(() => this.#run(fn));
      });
    });
  }

  /** Stops re-running the query; the list stays as it is. */
  destroy(): void {
    this.#disposeEffect();
  }

  /** The items passed through the filter, when one is set. */
  get items(): Item[] {
    return this.#items;
  }

  get rawItems(): Item[] {
    return this.#rawItems;
  }

  get incomplete(): boolean {
    return this.#incomplete;
  }

  get loading(): boolean {
    return this.#loading;
  }

  get error(): App.Error | undefined {
    return this.#error;
  }

  /**
   * Which list the items are: the key of the query whose result they are. It changes when a
   * query of another key applies its result, never on a refresh or a trash or rename.
   */
  get listKey(): string | undefined {
    return this.#listKey;
  }

  /**
   * Sets the query; `key` names the list it gives (the same key again is the same list, shown
   * anew), and a query without one counts as a new list.
   */
  setQuery(queryFn: QueryFn, key?: string): void {
    this.#queryKey = key ?? `query-${++this.#unkeyedQueries}`;
    this.#queryFn = queryFn;
  }

  /** Runs the query again; while a mutation is in flight, once after the last one ends. */
  refresh(): void {
    if (this.#mutations > 0) {
      this.#refreshPending = true;
      return;
    }
    this.#refreshCount += 1;
  }

  setFilter(filter: ItemFilter | undefined): void {
    this.#filter = filter;
  }

  /** Registers the one callback told when a rename changes an item's path. */
  onRename(callback: RenameCallback): void {
    assert(!this.#onRename, 'Source.onRename() called twice');
    this.#onRename = callback;
  }

  async #run(fn: QueryFn): Promise<void> {
    const run = ++this.#latestRun;
    const key = this.#queryKey;
    this.#loading = true;
    try {
      const result = await fn();
      if (run !== this.#latestRun) return;
      this.#listKey = key;
      this.#rawItems = result.items;
      this.#incomplete = result.incomplete;
      this.#error = undefined;
    } catch (e) {
      if (run !== this.#latestRun) return;
      this.#listKey = key;
      this.#rawItems = [];
      this.#error = { type: QUERY_FAILED, message: messageOf(e) };
      this.#incomplete = false;
    }
    this.#loading = false;
  }

  #beginMutation(): void {
    this.#mutations += 1;
  }

  #endMutation(): void {
    this.#mutations -= 1;
    if (this.#mutations === 0 && this.#refreshPending) {
      this.#refreshPending = false;
      this.#refreshCount += 1;
    }
  }

  /**
   * Moves the listed ones of these items to the trash. On a failure the failing item and the
   * ones not yet tried go back to their places; those already trashed stay out.
   */
  async trash(items: readonly Item[]): Promise<void> {
    const removed: { item: Item; index: number }[] = [];
    let list = this.#rawItems;
    for (const item of items) {
      const index = indexOfPath(list, item.path);
      if (index < 0) continue;
      const listed = list[index] as Item;
      list = list.toSpliced(index, 1);
      removed.push({ item: listed, index });
    }
    if (removed.length === 0) return;
    this.#rawItems = list;

    this.#beginMutation();
    try {
      for (let i = 0; i < removed.length; i++) {
        const { item } = removed[i] as { item: Item };
        const result = await trashFile(item.path);
        if (!result.ok) {
          this.#restore(removed.slice(i));
          toast.error(`Failed to move "${item.filename}" to trash: ${result.error.message}`);
          return;
        }
        try {
          await cleanupVec0ForDelete(item.path);
          // A folder's own row only: the rows below it go when the watcher reports it gone.
          await execute('DELETE FROM photos WHERE path = ?', [item.path]);
        } catch (e) {
          console.error(`[source] DB cleanup failed for ${item.filename}:`, e);
        }
      }
    } finally {
      this.#endMutation();
    }
  }

  /**
   * Puts removed items back. Each index is where the item stood once the ones before it had
   * been taken out, so undoing the removals from the last one back gives every item its old
   * place (clamped when the list has since become shorter).
   */
  #restore(entries: readonly { item: Item; index: number }[]): void {
    const list = [...this.#rawItems];
    for (let i = entries.length - 1; i >= 0; i--) {
      const { item, index } = entries[i] as { item: Item; index: number };
      list.splice(Math.min(index, list.length), 0, item);
    }
    this.#rawItems = list;
  }

  #replaceListed(path: string, change: Partial<Item>): void {
    const index = indexOfPath(this.#rawItems, path);
    if (index < 0) return;
    this.#rawItems = this.#rawItems.with(index, { ...(this.#rawItems[index] as Item), ...change });
  }

  /** Renames one item, showing the new name at once; rejects when the database update fails. */
  async rename(item: Item, newName: string): Promise<void> {
    const name = newName.trim();
    if (name === '' || name === item.filename) return;
    const oldPath = item.path;
    const oldName = item.filename;
    this.#replaceListed(oldPath, { filename: name });
    this.#beginMutation();
    try {
      const result = await renameFile(oldPath, name);
      if (!result.ok) {
        this.#replaceListed(oldPath, { filename: oldName });
        toast.error(`Failed to rename: ${result.error.message}`);
        return;
      }
      const renamed = result.value;
      this.#replaceListed(oldPath, renamed);
      if (renamed.path !== oldPath) this.#onRename?.(oldPath, renamed.path);
      await persistRename(oldPath, renamed);
    } finally {
      this.#endMutation();
    }
  }

  /**
   * Renames one item on disk and in the database only: the list, the flags and the rename
   * callback stay as they are and no toast is shown; the caller refreshes after a batch.
   */
  async renameRaw(item: Item, newName: string): Promise<App.Result<RenameResult>> {
    const name = newName.trim();
    if (name === '' || name === item.filename) {
      return Result.error({ type: RENAME_NO_CHANGE, message: 'No change needed' });
    }
    const result = await renameFile(item.path, name);
    if (!result.ok) return result;
    await persistRename(item.path, result.value);
    return Result.ok({ path: result.value.path, filename: result.value.filename });
  }
}

async function persistRename(oldPath: string, renamed: RenameResult): Promise<void> {
  const now = new Date().toISOString();
  if (renamed.path !== oldPath) {
    await execute('UPDATE photos SET path = ?, filename = ?, updated_at = ? WHERE path = ?', [
      renamed.path,
      renamed.filename,
      now,
      oldPath,
    ]);
  } else {
    await execute('UPDATE photos SET filename = ?, updated_at = ? WHERE path = ?', [
      renamed.filename,
      now,
      oldPath,
    ]);
  }
}

const KEY = Symbol('source');

/** Provides the view's data source to the components below. */
export function setSourceContext(source: Source): Source {
  setContext(KEY, source);
  return source;
}

export function useSource(): Source {
  const source = getContext<Source | undefined>(KEY);
  assert(source, 'useSource called outside a data source context');
  return source;
}
