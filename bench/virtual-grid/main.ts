// The bench entry built as a library (one script) and injected into the real program's page:
// `KorvoBenchGrid.show(target, items)` mounts the grid in `target`.
import { mount, unmount } from "svelte";
import type { Item } from "$lib/db/photo-columns";
import BenchGrid from "./BenchGrid.svelte";

export function show(target: HTMLElement, items: Item[]) {
  const grid = mount(BenchGrid, { target, props: { items } });
  return {
    setCurrent: (key: string | undefined) => grid.setCurrent(key),
    remove: () => unmount(grid),
  };
}
