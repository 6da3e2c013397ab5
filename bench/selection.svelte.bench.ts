// Moving the current item through a 10,000-item list: the Selection's whole reactive update
// (intent, visible set, current item and the selected items in list order, read by an effect
// as a view would), beside the least work any such model does per move: one filter of the
// list through a set.
//
//   node bench/selection.mjs
import { flushSync } from "svelte";
import { bench, describe } from "vitest";
import type { Item } from "$lib/db/photo-columns";
import { Selection } from "$lib/items/Selection.svelte";

for (const size of [10_000, 20_000]) {
  const items: Item[] = Array.from({ length: size }, (_, i) => ({
    path: `/lib/photos/p${i}.jpg`,
    filename: `p${i}.jpg`,
    isFolder: false,
  }));

  describe(`${size} items`, () => {
    const selection = new Selection(() => items);
    let seen = 0;
    $effect.root(() => {
      $effect(() => {
        seen += selection.selected.length + (selection.current ? 1 : 0);
      });
    });
    selection.selectAll();
    flushSync();

    bench("Selection: next, effects flushed", () => {
      selection.next();
      flushSync();
    });

    let at = 0;
    bench("peer: one filter through a set", () => {
      at = (at + 1) % size;
      const ids = new Set([items[at]!.path]);
      seen += items.filter((i) => ids.has(i.path)).length;
    });
  });
}
