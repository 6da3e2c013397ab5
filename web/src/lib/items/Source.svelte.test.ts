import { afterEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import type { Item } from '$lib/db/photo-columns';
import { Source, type QueryResult } from './Source.svelte';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const item = (name: string, isFolder = false): Item => ({
  path: `/lib/${name}`,
  filename: name,
  isFolder,
});
const names = (items: Item[]) => items.map((i) => i.filename);
const result = (items: Item[], incomplete = false): QueryResult => ({ items, incomplete });
/** Lets resolved query runs apply their outcome. */
const settle = () => new Promise((r) => setTimeout(r, 0));

let source: Source;
afterEach(() => source?.destroy());

describe('query runs', () => {
  it('starts empty and runs nothing until a query function is set', async () => {
    source = new Source();
    flushSync();
    expect(source.items).toEqual([]);
    expect([source.loading, source.incomplete, source.error]).toEqual([false, false, undefined]);
  });

  it('keeps the shown items while loading and applies the result', async () => {
    source = new Source();
    const run = deferred<QueryResult>();
    source.setQuery(() => run.promise);
    flushSync();
    expect(source.loading).toBe(true);
    run.resolve(result([item('a.jpg')], true));
    await settle();
    expect(names(source.items)).toEqual(['a.jpg']);
    expect([source.loading, source.incomplete]).toEqual([false, true]);

    const next = deferred<QueryResult>();
    source.setQuery(() => next.promise);
    flushSync();
    expect([source.loading, names(source.items)]).toEqual([true, ['a.jpg']]);
    next.resolve(result([item('b.jpg')]));
    await settle();
    expect(names(source.items)).toEqual(['b.jpg']);
  });

  it('turns a rejection into "query_failed" with an empty list, cleared by the next success', async () => {
    source = new Source(async () => result([item('a.jpg')], true));
    await settle();
    source.setQuery(() => Promise.reject(new Error('Prepare error: no such table')));
    await settle();
    expect(source.items).toEqual([]);
    expect(source.error).toEqual({ type: 'query_failed', message: 'Prepare error: no such table' });
    expect([source.incomplete, source.loading]).toEqual([false, false]);
    // The bridge rejects with the native text itself.
    source.setQuery(() => Promise.reject('Lock error: poisoned'));
    await settle();
    expect(source.error?.message).toBe('Lock error: poisoned');
    source.setQuery(async () => result([item('b.jpg')]));
    await settle();
    expect([source.error, names(source.items)]).toEqual([undefined, ['b.jpg']]);
  });

  it('shows only the latest run, whichever finishes last', async () => {
    source = new Source();
    const slow = deferred<QueryResult>();
    const fast = deferred<QueryResult>();
    source.setQuery(() => slow.promise);
    flushSync();
    source.setQuery(() => fast.promise);
    flushSync();
    fast.resolve(result([item('new.jpg')]));
    await settle();
    expect([names(source.items), source.loading]).toEqual([['new.jpg'], false]);
    slow.resolve(result([item('old.jpg')], true));
    await settle();
    expect([names(source.items), source.incomplete]).toEqual([['new.jpg'], false]);

    const failing = deferred<QueryResult>();
    const latest = deferred<QueryResult>();
    source.setQuery(() => failing.promise);
    flushSync();
    source.refresh();
    source.setQuery(() => latest.promise);
    flushSync();
    failing.reject(new Error('late failure'));
    await settle();
    // The latest run is still under way: its loading flag stands.
    expect([source.error, source.loading]).toEqual([undefined, true]);
    latest.resolve(result([item('x.jpg')]));
    await settle();
    expect([names(source.items), source.loading]).toEqual([['x.jpg'], false]);
  });

  it('re-runs only for a new query function or a refresh, not for the state it applies', async () => {
    let calls = 0;
    source = new Source();
    source.setQuery(async () => {
      calls += 1;
      // Reading the list here must not make the run depend on it.
      return result([...source.rawItems, item(`${calls}.jpg`)]);
    });
    await settle();
    await settle();
    expect([calls, names(source.items)]).toEqual([1, ['1.jpg']]);
    source.refresh();
    flushSync();
    await settle();
    expect([calls, names(source.items)]).toEqual([2, ['1.jpg', '2.jpg']]);
  });

  it('filters items without dropping them from the raw list', async () => {
    source = new Source(async () => result([item('d', true), item('a.jpg'), item('b.jpg')]));
    await settle();
    source.setFilter((i) => !i.isFolder);
    expect(names(source.items)).toEqual(['a.jpg', 'b.jpg']);
    expect(names(source.rawItems)).toEqual(['d', 'a.jpg', 'b.jpg']);
    source.setFilter(undefined);
    expect(names(source.items)).toEqual(['d', 'a.jpg', 'b.jpg']);
  });

  it('takes one rename callback', () => {
    source = new Source();
    source.onRename(() => {});
    expect(() => source.onRename(() => {})).toThrow('Source.onRename() called twice');
  });
});
