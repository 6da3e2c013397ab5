/**
 * The selection's cases as a table, run over any list: a plain one and a real Source. Each
 * list shows items named by their file names, under one folder, in name order (as a folder
 * listing sorts them).
 */
import { flushSync } from 'svelte';
import { expect } from 'vitest';
import type { Item } from '$lib/db/photo-columns';
import type { Selection, syncSelectionToUrl as SyncSelectionToUrl } from './Selection.svelte';

export interface ListDriver {
  selection: Selection;
  /** What `syncSelectionToUrl` watches. */
  source: { readonly items: readonly Item[]; readonly loading: boolean };
  /** The items as listed now. */
  items(): readonly Item[];
  /** Reloads the list with these file names (in this order), through a loading phase. */
  show(names: string[]): Promise<void>;
}

export type MakeList = (names: string[]) => ListDriver | Promise<ListDriver>;

const FIVE = ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg'];

function nameOf(path: string | undefined): string | undefined {
  return path?.slice(path.lastIndexOf('/') + 1);
}

function state(s: Selection) {
  return {
    selected: s.selected.map((i) => i.filename),
    current: s.current?.filename,
    anchor: nameOf(s.anchor),
  };
}

export const selectionCases: [string, (make: MakeList) => Promise<void>][] = [
  [
    'keeps the intent across a reload that hides selected items',
    async (make) => {
      const list = await make(FIVE.slice(0, 3));
      const { selection } = list;
      selection.select([...list.items()]);
      await list.show(['a.jpg', 'c.jpg']);
      expect(selection.selected.map((i) => i.filename)).toEqual(['a.jpg', 'c.jpg']);
      expect(selection.size).toBe(2);
      expect(selection.isAllSelected).toBe(true);
      // The current item (the last given) is still listed.
      expect(selection.current?.filename).toBe('c.jpg');
      await list.show(FIVE.slice(0, 3));
      expect(state(selection).selected).toEqual(['a.jpg', 'b.jpg', 'c.jpg']);
      expect(selection.has(list.items()[1]!)).toBe(true);
    },
  ],
  [
    'loses a current item that disappears; next then starts at the first, prev at the last',
    async (make) => {
      const list = await make(FIVE);
      const { selection } = list;
      selection.setCurrent(list.items()[2]!);
      await list.show(['a.jpg', 'b.jpg', 'd.jpg']);
      expect(selection.current).toBeUndefined();
      expect(selection.isEmpty).toBe(true);
      selection.next();
      expect(state(selection)).toEqual({ selected: ['a.jpg'], current: 'a.jpg', anchor: 'a.jpg' });
      await list.show(['b.jpg', 'd.jpg']);
      selection.prev();
      expect(state(selection)).toEqual({ selected: ['d.jpg'], current: 'd.jpg', anchor: 'd.jpg' });
    },
  ],
  [
    'next and prev wrap around; nothing happens on an empty list',
    async (make) => {
      const list = await make(FIVE.slice(0, 3));
      const { selection } = list;
      selection.setCurrent(list.items()[2]!);
      selection.next();
      expect(selection.current?.filename).toBe('a.jpg');
      selection.prev();
      expect(selection.current?.filename).toBe('c.jpg');
      selection.prev();
      expect(selection.current?.filename).toBe('b.jpg');
      await list.show([]);
      selection.next();
      selection.prev();
      expect(selection.current).toBeUndefined();
    },
  ],
  [
    'selects a range from the anchor, keeping it; without an anchor the target alone',
    async (make) => {
      const list = await make(FIVE);
      const { selection, items } = list;
      selection.selectRange(items()[3]!);
      expect(state(selection)).toEqual({ selected: ['d.jpg'], current: 'd.jpg', anchor: 'd.jpg' });

      selection.setCurrent(items()[1]!);
      selection.selectRange(items()[4]!);
      expect(state(selection)).toEqual({
        selected: ['b.jpg', 'c.jpg', 'd.jpg', 'e.jpg'],
        current: 'e.jpg',
        anchor: 'b.jpg',
      });
      selection.selectRange(items()[0]!);
      expect(state(selection)).toEqual({
        selected: ['a.jpg', 'b.jpg'],
        current: 'a.jpg',
        anchor: 'b.jpg',
      });

      // An anchor that is no longer listed is no anchor.
      await list.show(['a.jpg', 'c.jpg', 'd.jpg', 'e.jpg']);
      selection.selectRange(list.items()[2]!);
      expect(state(selection)).toEqual({ selected: ['d.jpg'], current: 'd.jpg', anchor: 'd.jpg' });
    },
  ],
  [
    'toggles items, making the last one current even when it was removed',
    async (make) => {
      const list = await make(FIVE);
      const { selection, items } = list;
      selection.select([items()[0]!, items()[2]!]);
      selection.toggleMultiple([items()[1]!, items()[2]!]);
      expect(state(selection)).toEqual({
        selected: ['a.jpg', 'b.jpg'],
        current: 'c.jpg',
        anchor: 'c.jpg',
      });
      expect(selection.has(items()[2]!)).toBe(false);
    },
  ],
  [
    'adds, removes and replaces, with or without moving the current item',
    async (make) => {
      const list = await make(FIVE);
      const { selection, items } = list;
      selection.select(items()[0]!);
      selection.select([items()[3]!, items()[2]!], true);
      expect(state(selection)).toEqual({
        selected: ['a.jpg', 'c.jpg', 'd.jpg'],
        current: 'c.jpg',
        anchor: 'c.jpg',
      });
      selection.select([items()[0]!], false, { preserveCurrent: true });
      expect(state(selection)).toEqual({
        selected: ['c.jpg', 'd.jpg'],
        current: 'c.jpg',
        anchor: 'a.jpg',
      });
      selection.select([]);
      expect(state(selection)).toEqual({ selected: [], current: 'c.jpg', anchor: 'a.jpg' });
      selection.setCurrent(items()[4]!, { preserveSelection: true });
      expect(state(selection)).toEqual({ selected: [], current: 'e.jpg', anchor: 'e.jpg' });
    },
  ],
  [
    'selects all with the first item current, and clears everything',
    async (make) => {
      const list = await make(FIVE.slice(0, 3));
      const { selection } = list;
      expect(selection.isAllSelected).toBe(false);
      selection.selectAll();
      expect(state(selection)).toEqual({
        selected: ['a.jpg', 'b.jpg', 'c.jpg'],
        current: 'a.jpg',
        anchor: 'a.jpg',
      });
      expect(selection.isAllSelected).toBe(true);
      selection.clear();
      expect(state(selection)).toEqual({ selected: [], current: undefined, anchor: undefined });
      expect(selection.isEmpty).toBe(true);
      await list.show([]);
      selection.selectAll();
      expect(selection.isAllSelected).toBe(false);
      expect(selection.current).toBeUndefined();
    },
  ],
  [
    'follows a path change: the requested set, the current path and the anchor',
    async (make) => {
      const list = await make(FIVE.slice(0, 3));
      const { selection, items } = list;
      selection.select([items()[0]!, items()[1]!]);
      const old = items()[1]!.path;
      const renamed = old.replace('b.jpg', 'z.jpg');
      selection.remapKey(old, renamed);
      await list.show(['a.jpg', 'c.jpg', 'z.jpg']);
      expect(state(selection)).toEqual({
        selected: ['a.jpg', 'z.jpg'],
        current: 'z.jpg',
        anchor: 'z.jpg',
      });
      selection.selectRange(list.items()[1]!);
      expect(state(selection).selected).toEqual(['c.jpg', 'z.jpg']);
    },
  ],
];

/**
 * The pending item of a navigation becomes current once the list holding it has loaded, and
 * only once: later reloads (the file watcher's) leave the user's selection alone.
 */
export async function pendingItemCase(
  make: MakeList,
  sync: typeof SyncSelectionToUrl,
): Promise<void> {
  const list = await make(['a.jpg', 'b.jpg']);
  const { selection } = list;
  const dir = list.items()[0]!.path.slice(0, -'/a.jpg'.length);
  // The router's page URL: replaced on every real navigation.
  let page = $state.raw({ url: new URL(`korvo://localhost/browse?item=${dir}/c.jpg`) });
  const navigate = (item: string) => {
    page = { url: new URL(`korvo://localhost/browse?item=${dir}/${item}`) };
    flushSync();
  };
  const stop = $effect.root(() =>
    sync(selection, list.source, () => page.url.searchParams.get('item')),
  );
  try {
    flushSync();
    expect(selection.current).toBeUndefined();
    await list.show(['a.jpg', 'b.jpg', 'c.jpg']);
    expect(selection.current?.filename).toBe('c.jpg');

    // The user moves on; the list reloads, twice.
    selection.setCurrent(list.items()[0]!);
    await list.show(['a.jpg', 'b.jpg', 'c.jpg']);
    await list.show(['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg']);
    expect(selection.current?.filename).toBe('a.jpg');

    // A new navigation naming the same item applies it again, once its list has loaded.
    navigate('c.jpg');
    selection.clear();
    await list.show(['a.jpg', 'b.jpg', 'c.jpg']);
    expect(selection.current?.filename).toBe('c.jpg');

    // An item that is not listed is waited for, and taken when it appears.
    navigate('e.jpg');
    await list.show(['a.jpg']);
    expect(selection.current).toBeUndefined();
    await list.show(['a.jpg', 'e.jpg']);
    expect(selection.current?.filename).toBe('e.jpg');
    expect(state(selection)).toEqual({ selected: ['e.jpg'], current: 'e.jpg', anchor: 'e.jpg' });
  } finally {
    stop();
  }
}
