import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { createTaskParts } from '$lib/app/task-parts';
import WithContexts from '$lib/components/testing/WithContexts.svelte';
import type { Item } from '$lib/db/photo-columns';
import { Selection } from '$lib/items/Selection.svelte';
import { Source } from '$lib/items/Source.svelte';
import { PreferencesManager } from '$lib/preferences';
import GridLayout from './GridLayout.svelte';
import { SizedObserver, item } from './testing';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

let source: Source;

/** The grid over `source`, which lists `items`; answers the grid's selection. */
function showGrid(items: Item[]): Selection {
  source.setQuery(async () => ({ items, incomplete: false }));
  const selection = new Selection(source);
  render(WithContexts, {
    props: {
      component: GridLayout,
      source,
      selection,
      tasks: createTaskParts(new PreferencesManager()),
    },
  });
  return selection;
}
beforeEach(() => {
  vi.stubGlobal('ResizeObserver', SizedObserver);
  HTMLElement.prototype.scrollTo = () => {};
});
afterEach(() => {
  cleanup();
  delete (HTMLElement.prototype as Partial<HTMLElement>).scrollTo;
  source?.destroy();
  vi.unstubAllGlobals();
});

it('makes the hover Move to Trash only over a file cell, and it trashes that item alone, unselected', async () => {
  const items = [item('a.jpg'), item('b.jpg'), item('Sub', true)];
  source = new Source();
  const trash = vi.spyOn(source, 'trash').mockResolvedValue();
  const selection = showGrid(items);
  await vi.waitFor(() => expect(document.querySelectorAll('[data-path]')).toHaveLength(3));
  const cell = (name: string) => document.querySelector(`[data-path="/p/${name}"]`) as HTMLElement;
  selection.setCurrent(items[0]!);

  // Cells scrolled into view carry no hover controls.
  expect(screen.queryByRole('button', { name: 'Move to Trash' })).toBeNull();
  await fireEvent.pointerEnter(cell('Sub'));
  expect(screen.queryByRole('button', { name: 'Move to Trash' })).toBeNull();

  await fireEvent.pointerEnter(cell('b.jpg'));
  await fireEvent.click(within(cell('b.jpg')).getByRole('button', { name: 'Move to Trash' }));
  expect(trash).toHaveBeenCalledWith([items[1]]);
  expect(selection.currentId).toBe('/p/a.jpg');
  expect(selection.size).toBe(1);

  await fireEvent.pointerLeave(cell('b.jpg'));
  expect(screen.queryByRole('button', { name: 'Move to Trash' })).toBeNull();
});

it('lets go of the hover and the focus of an item whose cell the scroll hands to another', async () => {
  const items = Array.from({ length: 400 }, (_, i) => item(`p${String(i).padStart(3, '0')}.jpg`));
  source = new Source();
  const selection = showGrid(items);
  await vi.waitFor(() =>
    expect(document.querySelector('[data-path="/p/p000.jpg"]')).not.toBeNull(),
  );
  const first = document.querySelector('[data-path="/p/p000.jpg"]') as HTMLElement;
  selection.setCurrent(items[0]!);
  first.focus();
  await fireEvent.pointerEnter(first);
  expect(screen.getByRole('button', { name: 'Move to Trash' })).toBeTruthy();

  const area = document.querySelector('[data-layout=grid] .overflow-y-auto') as HTMLElement;
  area.scrollTop = 20_000;
  await fireEvent.scroll(area);
  await vi.waitFor(() => expect(document.querySelector('[data-path="/p/p000.jpg"]')).toBeNull());
  // The same element now shows another item: neither the hover controls nor the focus followed.
  expect(first.isConnected).toBe(true);
  expect(first.dataset.path).not.toBe('/p/p000.jpg');
  expect(screen.queryByRole('button', { name: 'Move to Trash' })).toBeNull();
  expect(first.contains(document.activeElement)).toBe(false);
});
