import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet, flushSync } from 'svelte';
import { goto } from '$app/navigation';
import { Selection } from '$lib/items/Selection.svelte';
import { Source } from '$lib/items/Source.svelte';
import type { Item } from '$lib/db/photo-columns';
import WithContexts from '../testing/WithContexts.svelte';
import LayoutControls from './LayoutControls.svelte';
import SplitPanels from './SplitPanels.svelte';
import { dragWidth } from './split';
import { folderCrumbs, itemSummary, scanIndicator } from './trail';
import { layoutHref, renameHref } from './layout-url';

const page = vi.hoisted(() => ({ url: new URL('http://localhost/browse') }));
vi.mock('$app/state', () => ({ page }));
vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), replaceState: vi.fn() }));

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('splitter arithmetic', () => {
  it.each([
    { side: 'left', start: 240, from: 100, to: 150, want: 290 },
    { side: 'right', start: 360, from: 500, to: 450, want: 410 },
    { side: 'left', start: 240, from: 0, to: 900, want: 600 },
    { side: 'right', start: 240, from: 0, to: 900, want: 160 },
    { side: 'left', start: 240, from: 0, to: 10.6, want: 251 },
  ] as const)('$side from $start moved $from → $to is $want', ({ side, start, from, to, want }) => {
    expect(dragWidth(side, start, from, to)).toBe(want);
  });
});

const snippet = (text: string) => createRawSnippet(() => ({ render: () => `<p>${text}</p>` }));

function pointer(target: Element, type: string, clientX: number) {
  const event = new MouseEvent(type, { bubbles: true, cancelable: true, clientX, button: 0 });
  Object.defineProperty(event, 'pointerId', { value: 1 });
  flushSync(() => target.dispatchEvent(event));
}

describe('SplitPanels', () => {
  function panels(props: Record<string, unknown> = {}) {
    render(SplitPanels, {
      props: {
        left: snippet('left'),
        main: snippet('main'),
        right: snippet('right'),
        rightOpen: true,
        ...props,
      },
    });
    return {
      left: screen.getByTestId('panel-left'),
      right: screen.getByTestId('panel-right'),
      leftSplitter: screen.getByTestId('splitter-left'),
      rightSplitter: screen.getByTestId('splitter-right'),
    };
  }

  it('drags within 160..600 without animation, and a double click restores the created width', () => {
    const { left, right, leftSplitter, rightSplitter } = panels({ leftWidth: 280 });
    pointer(leftSplitter, 'pointerdown', 100);
    expect(left.className).not.toContain('transition');
    expect(document.querySelector('[data-dragging="true"]')?.className).toContain('select-none');
    pointer(leftSplitter, 'pointermove', 1000);
    expect(left.style.width).toBe('600px');
    pointer(leftSplitter, 'pointermove', 130);
    expect(left.style.width).toBe('310px');
    pointer(leftSplitter, 'pointerup', 130);
    expect(left.className).toContain('transition');
    flushSync(() => leftSplitter.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    expect(left.style.width).toBe('280px');

    pointer(rightSplitter, 'pointerdown', 500);
    pointer(rightSplitter, 'pointermove', 450);
    pointer(rightSplitter, 'pointerup', 450);
    expect(right.style.width).toBe('410px');
  });

  it('resets to a given reset width; the toggle closes and opens without starting a drag', async () => {
    const { left, leftSplitter } = panels({ leftWidth: 300, defaultLeftWidth: 200 });
    const toggle = leftSplitter.querySelector('button') as HTMLButtonElement;
    expect(toggle.getAttribute('aria-label')).toBe('Collapse panel');
    pointer(toggle, 'pointerdown', 10);
    expect(document.querySelector('[data-dragging="true"]')).toBeNull();
    await fireEvent.click(toggle);
    expect(left.style.width).toBe('0px');
    expect(toggle.getAttribute('aria-label')).toBe('Expand panel');
    // A closed panel neither drags nor resets.
    pointer(leftSplitter, 'pointerdown', 10);
    expect(document.querySelector('[data-dragging="true"]')).toBeNull();
    await fireEvent.click(toggle);
    flushSync(() => leftSplitter.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    expect(left.style.width).toBe('200px');
  });
});

const roots = [
  { rootPath: '/Photos', displayName: 'Photos' },
  { rootPath: '/Photos2', displayName: 'Other' },
];

describe('folder trails', () => {
  it.each([
    { folder: undefined, want: [] },
    { folder: '/Photos', want: [{ folderPath: '/Photos', label: 'Photos' }] },
    {
      folder: '/Photos2/x',
      want: [
        { folderPath: '/Photos2', label: 'Other' },
        { folderPath: '/Photos2/x', label: 'x' },
      ],
    },
    {
      folder: '/Photos/a/b/c',
      want: [
        { folderPath: '/Photos', label: 'Photos' },
        { folderPath: '/Photos/a', label: 'a' },
        { folderPath: '/Photos/a/b', label: 'b' },
        { folderPath: '/Photos/a/b/c', label: 'c' },
      ],
    },
    {
      folder: '/else/where',
      want: [
        { label: 'where' },
        { folderPath: '/else', label: 'else' },
        { folderPath: '/else/where', label: 'where' },
      ],
    },
  ])('of $folder', ({ folder, want }) => {
    expect(folderCrumbs(folder, roots)).toEqual(want);
  });

  it('walks below a root at the top of the file system', () => {
    expect(folderCrumbs('/a', [{ rootPath: '/', displayName: '/' }])).toEqual([
      { folderPath: '/', label: '/' },
      { folderPath: '/a', label: 'a' },
    ]);
  });

  it.each([
    { count: 0, incomplete: false, selected: 0, want: undefined },
    { count: 1, incomplete: false, selected: 1, want: '1 item' },
    { count: 2, incomplete: false, selected: 0, want: '2 items' },
    { count: 10000, incomplete: true, selected: 0, want: '10,000+ items' },
    { count: 10000, incomplete: true, selected: 3, want: '10,000+ items · 3 selected' },
  ])('summary of $count, $selected selected', ({ count, incomplete, selected, want }) => {
    expect(itemSummary(count, incomplete, selected, 'en-US')).toBe(want);
  });

  it('shows the scan count with hair spaces only for the folder being synced', () => {
    const progress = { active: true, processed: 3, total: 1200, folderName: 'Photos', detail: '' };
    expect(scanIndicator(progress, 'Photos')).toEqual({ count: '3\u200A/\u200A1,200' });
    expect(scanIndicator({ ...progress, total: 0 }, 'Photos')).toEqual({ count: undefined });
    expect(scanIndicator({ ...progress, detail: 'b' }, 'Photos')).toBeUndefined();
    expect(scanIndicator({ ...progress, detail: 'b' }, 'b')).toBeDefined();
    expect(scanIndicator({ ...progress, active: false }, 'Photos')).toBeUndefined();
  });
});

describe('LayoutControls', () => {
  const item = (path: string): Item => ({ path, filename: path.slice(1), isFolder: false });
  let source: Source;

  beforeEach(() => {
    vi.mocked(goto).mockClear();
  });
  afterEach(() => source?.destroy());

  function controls(address: string) {
    page.url = new URL(`http://localhost${address}`);
    window.history.replaceState(null, '', address);
    source = new Source();
    render(WithContexts, {
      props: { component: LayoutControls, source, selection: new Selection(source) },
    });
  }

  it('replaces the entry for layouts and adds one for Rename, keeping the rest of the address', async () => {
    controls('/browse?folder=%2Fa&layout=list&item=%2Fa%2Fx');
    expect(screen.getByRole('button', { name: 'List view' }).getAttribute('aria-pressed')).toBe(
      'true',
    );
    await fireEvent.click(screen.getByRole('button', { name: 'Grid view' }));
    expect(goto).toHaveBeenLastCalledWith('/browse?folder=%2Fa&item=%2Fa%2Fx', {
      replaceState: true,
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Carousel view' }));
    expect(goto).toHaveBeenLastCalledWith('/browse?folder=%2Fa&layout=carousel&item=%2Fa%2Fx', {
      replaceState: true,
    });
    await fireEvent.click(screen.getByRole('button', { name: 'Rename view' }));
    expect(goto).toHaveBeenLastCalledWith('/browse/rename?folder=%2Fa&item=%2Fa%2Fx');
  });

  it('marks Rename on the rename page and no layout; Refresh spins 300 ms past the load', async () => {
    vi.useFakeTimers();
    controls('/browse/rename?q=dog');
    expect(screen.getByRole('button', { name: 'Rename view' }).getAttribute('aria-pressed')).toBe(
      'true',
    );
    expect(screen.getByRole('button', { name: 'Grid view' }).getAttribute('aria-pressed')).toBe(
      'false',
    );
    const icon = () => screen.getByRole('button', { name: 'Refresh' }).querySelector('svg');
    let finish: () => void = () => {};
    source.setQuery(
      () => new Promise((r) => (finish = () => r({ items: [item('/a')], incomplete: false }))),
    );
    flushSync();
    expect(icon()?.getAttribute('class')).toContain('animate-spin');
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(source.loading).toBe(false);
    await vi.advanceTimersByTimeAsync(299);
    expect(icon()?.getAttribute('class')).toContain('animate-spin');
    await vi.advanceTimersByTimeAsync(1);
    expect(icon()?.getAttribute('class')).not.toContain('animate-spin');
  });

  it('builds the addresses from any query', () => {
    expect(layoutHref('', 'grid')).toBe('/browse');
    expect(layoutHref('?q=a+b', 'list')).toBe('/browse?q=a+b&layout=list');
    expect(renameHref('?layout=carousel')).toBe('/browse/rename');
  });
});
