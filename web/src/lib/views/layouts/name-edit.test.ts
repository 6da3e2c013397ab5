// A name typed for one item renames that item and no other, in every layout: the grid hands a
// cell that scrolls out (or whose item moves along the list) to another item, and an edit
// opened there must neither follow the cell nor be committed to the item it shows next.
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import type { Component } from 'svelte';
import { createTaskParts } from '$lib/app/task-parts';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import type { Item } from '$lib/db/photo-columns';
import { Selection } from '$lib/items/Selection.svelte';
import { Source } from '$lib/items/Source.svelte';
import { PreferencesManager } from '$lib/preferences';
import CarouselLayout from './CarouselLayout.svelte';
import GridLayout from './GridLayout.svelte';
import ListLayout from './ListLayout.svelte';
import { SizedObserver, item } from './testing';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

const photos = Array.from({ length: 400 }, (_, i) => item(`p${String(i).padStart(3, '0')}.jpg`));

let source: Source;
let listed: Item[];
let rename: MockInstance<Source['rename']>;

beforeEach(() => {
  vi.stubGlobal('ResizeObserver', SizedObserver);
  HTMLElement.prototype.scrollTo = function (this: HTMLElement, to?: ScrollToOptions | number) {
    if (typeof to === 'object' && to.top !== undefined) this.scrollTop = to.top;
  };
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1000);
});
afterEach(() => {
  cleanup();
  delete (HTMLElement.prototype as Partial<HTMLElement>).scrollTo;
  source?.destroy();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

async function show(layout: Component, items: Item[]) {
  listed = items;
  source = new Source();
  rename = vi.spyOn(source, 'rename').mockResolvedValue();
  source.setQuery(async () => ({ items: listed, incomplete: false }));
  const selection = new Selection(source);
  render(WithContexts, {
    props: {
      component: layout,
      source,
      selection,
      tasks: createTaskParts(new PreferencesManager()),
    },
  });
  await vi.waitFor(() => expect(source.items).toHaveLength(items.length));
  return selection;
}

const cellOf = (path: string) => document.querySelector(`[data-path="${path}"]`) as HTMLElement;
const editor = () =>
  screen.queryByRole('textbox', { name: 'File name' }) as HTMLInputElement | null;

/** Opens the name editor of `name` by a click on its name, as a user would, and types `typed`. */
async function edit(name: string, typed: string) {
  await vi.waitFor(() => expect(screen.getAllByText(name).length).toBeGreaterThan(0));
  await fireEvent.click(screen.getAllByText(name).at(-1)!);
  await vi.waitFor(() => expect(document.activeElement).toBe(editor()));
  await fireEvent.input(editor()!, { target: { value: typed } });
}

/** The watcher's refresh lists `items` now. */
async function relist(items: Item[]) {
  listed = items;
  source.refresh();
  await vi.waitFor(() => expect(source.items).toEqual(items));
}

async function scrollTo(top: number) {
  const area = document.querySelector('[data-layout] .overflow-y-auto') as HTMLElement;
  area.scrollTop = top;
  await fireEvent.scroll(area);
}

describe.each([
  ['grid', GridLayout],
  ['list', ListLayout],
])('the name editor of the %s', (_, layout) => {
  it('stays with its item when a refresh lists a new photo in front of it, and renames only that', async () => {
    await show(layout, photos);
    await edit('p010.jpg', 'typed-for-p010.jpg');

    await relist([item('a-new.jpg'), ...photos]);
    // The editor and the text typed moved with the item to the cell that shows it now.
    await vi.waitFor(() => expect(cellOf('/p/p010.jpg').contains(editor())).toBe(true));
    expect(editor()!.value).toBe('typed-for-p010.jpg');
    expect(document.activeElement).toBe(editor());
    expect(rename).not.toHaveBeenCalled();

    await fireEvent.keyDown(editor()!, { key: 'Enter' });
    expect(rename).toHaveBeenCalledTimes(1);
    expect(rename.mock.calls[0]![0].path).toBe('/p/p010.jpg');
    expect(rename.mock.calls[0]![1]).toBe('typed-for-p010.jpg');
  });

  it('is cancelled when its item is scrolled out of view, and renames nothing', async () => {
    await show(layout, photos);
    await edit('p000.jpg', 'typed-for-p000.jpg');

    await scrollTo(20_000);
    await vi.waitFor(() => expect(cellOf('/p/p000.jpg')).toBeNull());
    expect(editor()).toBeNull();
    // Whatever takes the focus next commits nothing either.
    (document.activeElement as HTMLElement | null)?.blur();
    await scrollTo(0);
    await vi.waitFor(() => expect(cellOf('/p/p000.jpg')).not.toBeNull());
    expect(editor()).toBeNull();
    expect(cellOf('/p/p000.jpg').textContent).toContain('p000.jpg');
    expect(rename).not.toHaveBeenCalled();
  });

  it('is cancelled when its item leaves the list, and renames nothing', async () => {
    await show(layout, photos);
    await edit('p010.jpg', 'typed-for-p010.jpg');

    await relist(photos.filter((p) => p.filename !== 'p010.jpg'));
    await vi.waitFor(() => expect(editor()).toBeNull());
    (document.activeElement as HTMLElement | null)?.blur();
    expect(rename).not.toHaveBeenCalled();
  });
});

describe('the name editor of the carousel', () => {
  it('stays with its item through a refresh, and is cancelled when the item leaves the list', async () => {
    const few = photos.slice(0, 20);
    const selection = await show(CarouselLayout, few);
    selection.setCurrent(few[5]!);
    await edit('p005.jpg', 'typed-for-p005.jpg');

    await relist([item('a-new.jpg'), ...few]);
    expect(editor()!.value).toBe('typed-for-p005.jpg');
    expect(screen.getByTestId('carousel-position').textContent).toContain('7 / 21');

    await relist(few.filter((p) => p.filename !== 'p005.jpg'));
    await vi.waitFor(() => expect(editor()).toBeNull());
    (document.activeElement as HTMLElement | null)?.blur();
    expect(rename).not.toHaveBeenCalled();
  });
});
