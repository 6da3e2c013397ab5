// The selection model over a plain list of items; the same cases over a real Source are in
// Selection.ipc.test.ts.
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Item } from '$lib/db/photo-columns';
import { pendingItemCase, selectionCases, type ListDriver } from './selection-cases.svelte';

const router = vi.hoisted(() => ({ calls: [] as string[] }));
vi.mock('$app/navigation', () => ({
  goto: async () => {},
  replaceState: (url: string) => router.calls.push(url),
}));

const { Selection, selectionClasses, syncSelectionToUrl } = await import('./Selection.svelte');

const item = (name: string): Item => ({ path: `/r/${name}`, filename: name, isFolder: false });

function plainList(names: string[]): ListDriver {
  const source = new (class {
    items = $state.raw(names.map(item));
    loading = $state(false);
  })();
  const selection = new Selection(() => source.items);
  return {
    selection,
    source,
    items: () => source.items,
    async show(next) {
      source.loading = true;
      flushSync();
      await Promise.resolve();
      source.items = next.map(item);
      source.loading = false;
      flushSync();
    },
  };
}

describe('Selection over a list', () => {
  for (const [name, run] of selectionCases) it(name, () => run(plainList));

  it('applies the pending item once per navigation', () =>
    pendingItemCase(plainList, syncSelectionToUrl));
});

describe('selectionClasses', () => {
  it.each([
    ['grid', true, true, /ring-2 ring-primary/],
    ['grid', false, true, /^bg-primary\/10$/],
    ['grid', false, false, /hover:shadow-md/],
    ['thumbnail', true, false, /^ring-2 ring-primary$/],
    ['thumbnail', false, true, /hover:ring-base-content\/20/],
    ['ring', true, false, /ring-offset-1/],
    ['ring', false, true, /^$/],
    ['row', true, true, /ring-inset/],
    ['row', false, false, /^$/],
  ] as const)('%s, current %s, selected %s', (variant, current, selected, expected) => {
    expect(selectionClasses(variant, current, selected)).toMatch(expected);
  });
});

describe('syncSelectionToUrl', () => {
  let stop: (() => void) | undefined;
  afterEach(() => stop?.());

  it('mirrors the current item into the URL without a history entry', () => {
    // Quick successive changes are merged into one write; these come a spell apart.
    vi.useFakeTimers();
    vi.setSystemTime(Date.now() + 3_600_000);
    window.history.replaceState(null, '', '/browse?folder=%2Fr');
    router.calls.length = 0;
    const { selection, items, source } = plainList(['a.jpg', 'b.jpg']);
    stop = $effect.root(() => syncSelectionToUrl(selection, source, () => undefined));
    flushSync();
    expect(router.calls).toEqual([]);
    selection.setCurrent(items()[1]!);
    flushSync();
    expect(router.calls).toEqual(['/browse?folder=%2Fr&item=%2Fr%2Fb.jpg']);
    window.history.replaceState(null, '', router.calls[0]);
    selection.clear();
    flushSync();
    vi.advanceTimersByTime(250);
    expect(router.calls[1]).toBe('/browse?folder=%2Fr');
    vi.useRealTimers();
  });
});
